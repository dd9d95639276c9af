#include "web/vote.h"

#include <stdexcept>

void indexHandler(Context&, http::ResponseWriter&, http::Request&) {
  throw std::runtime_error("vote page not built yet");
}
