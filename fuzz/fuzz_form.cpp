// fuzz-libs: pb_http
// The form decoder on any text: it only appends; decoding two texts joined by "&" gives the
// fields of each in turn and the first error of the two; every field it gives survives being
// encoded and decoded again; an error is one of the decoder's own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/form.h"

namespace {

std::string encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool knownError(const std::string& e) {
  return e.empty() || e == "invalid semicolon separator in query" ||
         e.starts_with("invalid URL escape \"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Form form = {{"kept", "as it was"}};
  std::string error = http::decodeForm(text, form);
  if (form.empty() || form[0] != http::Form::value_type("kept", "as it was")) abort();
  form.erase(form.begin());
  if (!knownError(error)) abort();

  // Cut at an "&" near the middle: the halves decode to the same fields in the same order.
  size_t cut = text.find('&', text.size() / 2);
  if (cut != std::string_view::npos) {
    http::Form halves;
    std::string e1 = http::decodeForm(text.substr(0, cut), halves);
    std::string e2 = http::decodeForm(text.substr(cut + 1), halves);
    if (halves != form || (e1.empty() ? e2 : e1) != error) abort();
  }

  // Written back with every special byte escaped, the fields come back whole and clean.
  std::string again;
  for (const auto& [k, v] : form) {
    if (!again.empty()) again += '&';
    again += encode(k) + "=" + encode(v);
  }
  http::Form back;
  if (!http::decodeForm(again, back).empty()) abort();
  // An empty key with an empty value encodes as "=", which is a piece of its own and stays.
  if (back != form) abort();
  return 0;
}
