// fuzz-libs: pb_http
// The chunked-body decoder on any bytes: the outcome, the data and the body's end are the same
// whether the bytes come at once, one by one, or in pieces with a small reader's buffer; the
// data never outgrows what was fed, and nothing past the body's end is taken.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/body.h"

namespace {

using http::ChunkedDecoder;
using State = ChunkedDecoder::State;

struct Outcome {
  State state = State::sizeDigits;
  std::string data;
  size_t used = 0;
};

// Feeds `buf` in pieces of `step` bytes, taking at most `maxData` data bytes a call.
Outcome feed(std::string_view buf, size_t step, size_t maxData) {
  ChunkedDecoder d;
  Outcome o;
  while (o.used < buf.size() && d.state != State::done && d.state != State::malformed) {
    size_t end = o.used + step < buf.size() ? o.used + step : buf.size();
    std::string_view piece = buf.substr(o.used, end - o.used);
    http::ChunkedStep s = http::decodeChunked(d, piece, maxData);
    if (s.used > piece.size() || s.dataAt + s.dataSize > s.used) abort();
    if (s.used == 0 && d.state != State::done && d.state != State::malformed) abort();
    o.data.append(piece.substr(s.dataAt, s.dataSize));
    o.used += s.used;
  }
  o.state = d.state == State::done || d.state == State::malformed ? d.state : State::data;
  return o;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.state != b.state) return false;
  if (a.state == State::malformed) return true;  // where it stopped need not agree
  return a.data == b.data && a.used == b.used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view buf(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = feed(buf, buf.size() ? buf.size() : 1, SIZE_MAX);
  if (!same(whole, feed(buf, 1, SIZE_MAX)) || !same(whole, feed(buf, step, 1 + data[0] % 7)))
    abort();
  if (whole.state == State::done) {
    // The body alone decodes the same: nothing after its end was looked at.
    if (!same(whole, feed(buf.substr(0, whole.used), whole.used, SIZE_MAX))) abort();
    if (http::scanChunkedBody(buf) != http::BodyScan::complete) abort();
  }
  return 0;
}
