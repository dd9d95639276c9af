// The router (router.cpp): which handler answers a request. Private to lib/http.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

struct Exchange;

// What answers a request: a route's handler or one of the server's own answers (options,
// "*", not found, the redirect to a clean path, a refused expectation).
struct Target {
  const Handler* handler = nullptr;
  void (*builtin)(ResponseWriter&, Request&) = nullptr;  // the server's own answer
  // The server's own answers wait for nothing and read no body (but "OPTIONS *": readsBody).
  RouteNeeds needs{.neverWaits = true, .body = BodyUse::none};
  bool started = false;  // the handler's first step has run: only its second is left
};

// The target for the request by the router's routes; records a redirect in the exchange. Any
// thread (the router is read-only while serving).
Target route(const Router& router, Request& r, Exchange& ex);

// Whether the handler of `t` may read the body of `r` (of the server's own answers, only the
// one to "OPTIONS *" does). Any thread.
bool readsBody(const Target& t, const Request& r);

// The answer to a request whose Expect field the server does not know.
void expectationFailedHandler(ResponseWriter& w, Request& r);

// Pure helpers of routing and of the redirect. Any thread.

// The lexically cleaned form of a decoded request path: rooted, no empty, "." or ".."
// segments, a trailing "/" kept when there was one (and the result is not "/").
std::string cleanPath(std::string_view path);

// The path written for a Location field: letters, digits and -._~$&+,/:;=@ as they are,
// every other byte as "%XX" (upper-case hex).
std::string escapePath(std::string_view path);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;, every other byte as it is. For the redirect body,
// whose text is an escapePath result and the raw query: no NUL (the parser refuses control
// bytes in the target), and no more than the request head. The
// template engine's escaper differs on purpose: it turns NUL into U+FFFD and stops at the
// template run's memory limit, since its text comes from data of any size.
std::string htmlEscape(std::string_view text);

}  // namespace http
