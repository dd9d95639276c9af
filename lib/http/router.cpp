// The router: routes by the cleaned path, and the server's own answers; with the path
// cleaning and the escapes of the redirect.
#include "http/router.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "http/exchange.h"
#include "text/text.h"

namespace http {

// Path cleaning and the escapes of the redirect.

namespace {

// True when cleaning would give the path back unchanged: it starts with "/" and holds no empty,
// "." or ".." segment (a single trailing "/" is kept by cleaning). Most requests are like that,
// and this spares them the segment list.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;  // of the current segment
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view seg = path.substr(start, i - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && !(i == path.size() && i > 1)) return path.size() == 1;
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  bool trailing = !path.empty() && path.back() == '/';
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                strchr("-._~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(text::hexUpper[c >> 4]);
      out.push_back(text::hexUpper[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

Exchange& exchangeOf(ResponseWriter& w) {
  return *w.exchange;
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
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.rawQuery);
  }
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
  // A path that is an exact route's pattern, itself clean, goes there without a look at its
  // segments: no prefix route can match it as long (they end in "/", the path does not).
  for (auto& rt : router.routes)
    if (rt.exactClean && path == rt.pattern) return {&rt.handler, nullptr, rt.needs};
  if (r.method != "CONNECT" && !alreadyClean(path)) {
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
  return {&best->handler, nullptr, best->needs};
}

void Router::handle(std::string pattern, Handler handler, RouteNeeds needs) {
  bool exactClean = !pattern.empty() && pattern.back() != '/' && alreadyClean(pattern);
  routes.push_back({std::move(pattern), std::move(handler), needs, exactClean});
}

bool readsBody(const Target& t, const Request& r) {
  if (t.builtin) return t.builtin == optionsHandler;
  return t.needs.body == BodyUse::any || (t.needs.body == BodyUse::form && formReadsBody(r));
}

}  // namespace http
