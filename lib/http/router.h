// The router (router.cpp): which handler answers a request. Private to lib/http.
#pragma once

#include "http/http.h"

namespace http {

struct Exchange;

// What answers a request: a route's handler or one of the server's own answers (options,
// "*", not found, the redirect to a clean path, a refused expectation).
struct Target {
  const Handler* handler = nullptr;
  void (*builtin)(ResponseWriter&, Request&) = nullptr;  // the server's own answer
  bool neverBlocks = true;
  BodyUse body = BodyUse::none;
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

}  // namespace http
