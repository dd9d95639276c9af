// The router: routes by the cleaned path, and the server's own answers.
#include "http/router.h"

#include <stdexcept>

#include "http/conn.h"
#include "http/wire.h"

namespace http {

namespace {

Exchange& exchangeOf(ResponseWriter& w) {
  return *w.conn->ex;
}

void optionsHandler(ResponseWriter& w, Request& r) {
  w.header().set("Content-Length", "0");
  char sink[4096];
  size_t total = 0;
  try {
    while (total < sizeof sink) {
      size_t n = readBody(r, sink, sizeof sink - total);
      if (!n) break;
      total += n;
    }
  } catch (const std::exception&) {
    // A body cut short is no failure of this answer: the connection just cannot be reused.
  }
}

void starHandler(ResponseWriter& w, Request&) {
  if (exchangeOf(w).answer.atLeast11) w.header().set("Connection", "close");
  w.writeHeader(400);
}

void notFoundHandler(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

void redirectHandler(ResponseWriter& w, Request& r) {
  Exchange& ex = exchangeOf(w);
  std::string location = escapePath(ex.redirect);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (get) w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

void expectationFailedHandler(ResponseWriter& w, Request&) {
  w.header().set("Connection", "close");
  w.writeHeader(417);
}

Target route(const Router& router, Request& r, Exchange& ex) {
  if (r.target == "*") return {nullptr, r.method == "OPTIONS" ? optionsHandler : starHandler};
  std::string_view path = r.path;
  if (r.method != "CONNECT") {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      ex.redirect = std::move(clean);
      return {nullptr, redirectHandler};
    }
  }
  const Router::Route* best = nullptr;
  for (auto& rt : router.routes) {
    const std::string& p = rt.pattern;
    bool match = !p.empty() && p.back() == '/' ? path.substr(0, p.size()) == p : path == p;
    if (match && (!best || p.size() > best->pattern.size())) best = &rt;
  }
  if (!best) return {nullptr, notFoundHandler};
  return {&best->handler, nullptr, best->neverBlocks, best->body};
}

void Router::handle(std::string pattern, Handler handler, bool neverBlocks, BodyUse body) {
  routes.push_back({std::move(pattern), std::move(handler), neverBlocks, body});
}

bool readsBody(const Target& t, const Request& r) {
  if (t.builtin) return t.builtin == optionsHandler;
  return t.body == BodyUse::any || (t.body == BodyUse::form && formReadsBody(r));
}

}  // namespace http
