#include "http/form.h"

namespace http {

std::string decodeForm(std::string_view, Form&) {
  return "form decoding not built yet";
}

}  // namespace http
