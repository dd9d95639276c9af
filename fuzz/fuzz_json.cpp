// fuzz-libs: pb_json
// Any bytes either parse into a well-formed tree whose strings are valid UTF-8, or fail with a
// message; nothing else may happen.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "json/json.h"

namespace {

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Walks the value at `node` and gives the index after it, checking what the walk relies on.
uint32_t walk(const json::Document& doc, uint32_t node) {
  const json::Node& n = doc.nodes[node];
  uint32_t after = node + 1;
  if (n.kind == json::Kind::String && !validUtf8(json::text(doc, node))) abort();
  if (n.kind == json::Kind::Array) {
    for (uint32_t i = 0; i < n.count; ++i) after = walk(doc, after);
  } else if (n.kind == json::Kind::Object) {
    for (uint32_t i = 0; i < n.count; ++i) {
      if (doc.nodes[after].kind != json::Kind::String) abort();
      after = walk(doc, walk(doc, after));
    }
  }
  if (after != n.next) abort();
  return after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    json::Document doc = json::parse(text);
    if (walk(doc, 0) != doc.nodes.size()) abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
