// Microbenchmarks of the pure parts of the HTTP layer: the request-head parser and the form
// decoder, on heads and forms of the kind the service meets behind its front web server.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "http/form.h"
#include "http/parser.h"

namespace {

// A health probe as a load balancer sends it.
const std::string probe = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";

// A page request as a browser sends it through the front web server.
const std::string browser =
    "GET /?contestant=apple HTTP/1.1\r\n"
    "Host: fruit.example.org\r\n"
    "X-Real-IP: 203.0.113.7\r\n"
    "X-Forwarded-For: 203.0.113.7\r\n"
    "X-Forwarded-Proto: https\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.7\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://fruit.example.org/\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

void parseHead(benchmark::State& state, const std::string& bytes) {
  http::RequestHead head;
  for (auto _ : state) {
    http::HeadScan scan;
    http::ParseResult r = http::parseRequestHead(bytes, head, scan);
    if (r.status != http::ParseStatus::done) state.SkipWithError("head not parsed");
    benchmark::DoNotOptimize(head.size);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK_CAPTURE(parseHead, probe, probe);
BENCHMARK_CAPTURE(parseHead, browser, browser);

// The same browser head arriving in 16-byte pieces, each call on the grown buffer.
void parseHeadInPieces(benchmark::State& state) {
  http::RequestHead head;
  for (auto _ : state) {
    http::HeadScan scan;
    http::ParseResult r;
    for (size_t n = 16;; n += 16) {
      r = http::parseRequestHead(std::string_view(browser).substr(0, n), head, scan);
      if (r.status != http::ParseStatus::needMore || n >= browser.size()) break;
    }
    if (r.status != http::ParseStatus::done) state.SkipWithError("head not parsed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(browser.size()));
}
BENCHMARK(parseHeadInPieces);

std::string manyFields(int n) {
  std::string text;
  for (int i = 0; i < n; i++) {
    if (i) text += '&';
    text.append("field").append(std::to_string(i)).append("=some+value%21");
  }
  return text;
}

void decodeForm(benchmark::State& state, const std::string& text) {
  http::Form form;
  for (auto _ : state) {
    form.clear();
    std::string err = http::decodeForm(text, form);
    if (!err.empty() || form.empty()) state.SkipWithError("form not decoded");
    benchmark::DoNotOptimize(form.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK_CAPTURE(decodeForm, choice, std::string("contestant=green+apple"));
BENCHMARK_CAPTURE(decodeForm, fields1000, manyFields(1000));

}  // namespace
