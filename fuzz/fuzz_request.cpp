// fuzz-libs: pb_http
// The request-head parser on any bytes: whatever the peer sends, the answer is the same whether
// the bytes come at once, one by one or in pieces; a parsed head lies inside the buffer and
// does not depend on what follows it; a refusal has its fixed answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/parser.h"

namespace {

using http::ParseResult;
using http::ParseStatus;
using http::RequestHead;

bool inside(std::string_view part, std::string_view buf) {
  if (part.empty()) return true;
  return part.data() >= buf.data() && part.data() + part.size() <= buf.data() + buf.size();
}

// Feeds `buf` in pieces of `step` bytes on one scan, as a connection receives them.
ParseResult feed(std::string_view buf, size_t step, RequestHead& head) {
  http::HeadScan scan;
  ParseResult r;
  size_t n = 0;
  do {
    n = n + step < buf.size() ? n + step : buf.size();
    r = http::parseRequestHead(buf.substr(0, n), head, scan);
  } while (r.status == ParseStatus::needMore && n < buf.size());
  return r;
}

bool same(const ParseResult& a, const RequestHead& ha, const ParseResult& b,
          const RequestHead& hb) {
  if (a.status != b.status) return false;
  if (a.status == ParseStatus::refused) return a.refusal == b.refusal;
  if (a.status == ParseStatus::needMore) return true;
  if (ha.method != hb.method || ha.target != hb.target || ha.rawPath != hb.rawPath ||
      ha.rawQuery != hb.rawQuery || ha.major != hb.major || ha.minor != hb.minor ||
      ha.size != hb.size || ha.body != hb.body || ha.contentLength != hb.contentLength ||
      ha.close != hb.close || ha.keepAlive10 != hb.keepAlive10 ||
      ha.expectContinue != hb.expectContinue || ha.expectUnknown != hb.expectUnknown ||
      ha.fields.size() != hb.fields.size())
    return false;
  for (size_t i = 0; i < ha.fields.size(); ++i)
    if (ha.fields[i].name != hb.fields[i].name || ha.fields[i].value != hb.fields[i].value)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces for the third feeding.
  size_t step = 1 + data[0] % 64;
  std::string_view buf(reinterpret_cast<const char*>(data + 1), size - 1);

  RequestHead whole, bytes, pieces;
  ParseResult w = feed(buf, buf.size(), whole);
  ParseResult b = feed(buf, 1, bytes);
  ParseResult p = feed(buf, step, pieces);
  if (!same(w, whole, b, bytes) || !same(w, whole, p, pieces)) abort();

  if (w.status == ParseStatus::needMore && buf.size() > http::maxHeadBytes) abort();
  if (w.status == ParseStatus::refused && http::refusalAnswer(w.refusal).empty()) abort();
  if (w.status == ParseStatus::done) {
    if (whole.size == 0 || whole.size > buf.size() || whole.method.empty()) abort();
    std::string_view head = buf.substr(0, whole.size);
    if (!inside(whole.method, head) || !inside(whole.target, head) ||
        !inside(whole.rawPath, head) || !inside(whole.rawQuery, head))
      abort();
    for (const auto& f : whole.fields)
      if (f.name.empty() || !inside(f.name, head) || !inside(f.value, head)) abort();
    if (whole.body == http::BodyKind::length && whole.contentLength == 0) abort();
    // The head alone gives the same answer: nothing after its end was looked at.
    RequestHead alone;
    ParseResult a = feed(head, head.size(), alone);
    if (!same(w, whole, a, alone)) abort();
  }
  return 0;
}
