#include "http/body.h"

#include <cstdint>

#include "text/text.h"

namespace http {

namespace {

constexpr size_t lineLimit = 4096;  // as the reader: a longer chunk line is refused

// The next line without its end; false when no line end is here yet.
bool nextLine(std::string_view& bytes, std::string_view& line, bool& tooLong) {
  size_t nl = bytes.find('\n');
  if (nl == std::string_view::npos) {
    tooLong = bytes.size() > lineLimit;
    return false;
  }
  line = bytes.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bytes.remove_prefix(nl + 1);
  return true;
}

}  // namespace

bool chunkSize(std::string_view line, uint64_t& size) {
  // Only the blanks before the extension go: a size line that starts with one is malformed.
  std::string_view digits = line.substr(0, line.find(';'));
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
    digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 15) return false;
  uint64_t n = 0;
  for (char d : digits) {
    int v = text::hexValue(d);
    if (v < 0) return false;
    n = n * 16 + static_cast<uint64_t>(v);
  }
  size = n;
  return true;
}

BodyScan scanChunkedBody(std::string_view bytes) {
  bool tooLong = false;
  std::string_view line;
  auto missing = [&] { return tooLong ? BodyScan::malformed : BodyScan::needMore; };
  for (;;) {
    if (!nextLine(bytes, line, tooLong)) return missing();
    uint64_t n = 0;
    if (!chunkSize(line, n)) return BodyScan::malformed;
    if (n == 0) {
      for (;;) {  // trailer fields up to the empty line
        if (!nextLine(bytes, line, tooLong)) return missing();
        if (line.empty()) return BodyScan::complete;
      }
    }
    if (bytes.size() < n) return BodyScan::needMore;
    bytes.remove_prefix(n);
    if (!nextLine(bytes, line, tooLong)) return missing();
    if (!line.empty()) return BodyScan::malformed;
  }
}

}  // namespace http
