// HTTP/1.0 and HTTP/1.1 server over a Unix-domain stream listener: what handlers see of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace http {

// Header fields in the order they were added; names compare without regard to ASCII case.
struct Header {
  std::vector<std::pair<std::string, std::string>> fields;

  std::string_view get(std::string_view name) const;  // the first value, or ""
  bool has(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every field of that name
  void del(std::string_view name);
};

// Form values: every key with its values, in the order met.
using Form = std::vector<std::pair<std::string, std::string>>;
std::string_view formValue(const Form& form, std::string_view key);  // the first value, or ""

// The server's record of one request and its answer; opaque to handlers.
struct Exchange;

// A request's header fields as sent, in that order; names compare without regard to ASCII case.
// Views into the request's own bytes (Request::head).
struct RequestFields {
  std::vector<std::pair<std::string_view, std::string_view>> fields;

  std::string_view get(std::string_view name) const;  // the first value, or ""
  bool has(std::string_view name) const;
};

// One request as the server read it. Every view points into the record's own bytes (or, for
// the peer, into the connection's), valid until the handler returns.
struct Request {
  std::string_view method;    // as sent, case unchanged
  std::string_view target;    // the request target as sent
  std::string_view path;      // percent-decoded, without the query
  std::string_view rawQuery;  // after "?", still escaped
  int major = 1;              // HTTP/major.minor
  int minor = 1;
  RequestFields header;
  std::string_view peer;         // peer address text: "@", "@name" or a bound path
  Exchange* exchange = nullptr;  // set by the server
  // The server's: the head's bytes as received, and the decoded path when it had escapes. Kept
  // from request to request for their room, so that a request's record allocates nothing.
  std::string head, decodedPath;
};

// Reads up to `size` bytes of the request body; returns 0 at its end. Throws on a read failure.
// Only on the thread that runs the handler.
size_t readBody(Request& r, char* buffer, size_t size);

// The query's fields, then for "POST", "PUT" and "PATCH" with the media type
// "application/x-www-form-urlencoded" the body's (at most 10485760 bytes), body values first.
// Errors are swallowed: whatever parsed is returned.
Form parseForm(Request& r);

// Whether parseForm reads the body of `r` (by its method and media type). Any thread.
bool formReadsBody(const Request& r);

struct ResponseWriter {
  Header& header();              // fields to send; changes after the first body byte go nowhere
  void writeHeader(int status);  // the first call counts
  void write(std::string_view bytes);  // buffered; throws when the peer is gone

  Exchange* exchange = nullptr;  // set by the server
};

using Step = std::function<void(ResponseWriter&, Request&)>;

// A request handler: one step, or two that the server may run apart. `first` (may be empty)
// runs as soon as the request is routed, while its body may still be arriving, so it reads no
// body and writes no answer; `then` runs once what the handler reads has arrived. Calling the
// handler runs both, in that order. Filled before serving, read-only afterwards.
struct Handler {
  Step first, then;

  Handler() = default;
  Handler(Step firstStep, Step thenStep) : first(std::move(firstStep)), then(std::move(thenStep)) {}
  template <class F>
  requires(std::is_invocable_v<F&, ResponseWriter&, Request&> &&
           !std::is_same_v<std::decay_t<F>, Handler>) Handler(F f)
      : then(std::move(f)) {}  // one step

  void operator()(ResponseWriter& w, Request& r) const {
    if (first) first(w, r);
    then(w, r);
  }
};

// What of the request body a route's handler reads. The server runs a handler that will not
// read the body without waiting for it (the body is dropped after the answer as usual).
enum class BodyUse {
  any,   // may read it
  form,  // reads it only through parseForm: when formReadsBody says so
  none,  // never reads it
};

// What a route's handler asks of the server, by name. Filled once, with the route.
struct RouteNeeds {
  // The handler does no I/O and takes no lock that may be held long, so the server never has
  // to give it a thread of its own. A handler that may wait (a statement, a body read, a write
  // the peer is slow to take) needs to do nothing about it: the server lets it wait where it
  // stands, runs nothing twice, and answers other requests meanwhile.
  bool neverWaits = false;
  BodyUse body = BodyUse::any;  // what of the request body the handler reads
};

// Routes by the cleaned path: exact patterns ("/health") and prefix patterns ending in "/";
// the longest match wins. Filled before serving, read-only afterwards.
struct Router {
  struct Route {
    std::string pattern;
    Handler handler;
    RouteNeeds needs;
    bool exactClean = false;  // an exact pattern that cleaning leaves as it is
  };
  void handle(std::string pattern, Handler handler, RouteNeeds needs = {});

  std::vector<Route> routes;
};

// A listening Unix-domain stream socket. Closing it removes the socket file, once.
struct Listener {
  int fd = -1;
  std::string path;
  std::atomic<bool> closed{false};
};

// Binds and listens with the system's maximum backlog. Throws std::runtime_error with
// "listen unix PATH: CALL: REASON".
std::unique_ptr<Listener> listenUnix(const std::string& path);

// Wakes a blocked accept, removes the socket file and closes the socket; later calls do
// nothing. Any thread.
void closeListener(Listener& listener);

// Accepts connections until accepting fails for good (as when the listener is closed), and
// serves each one; passing accept failures are logged and retried with a growing delay. Runs
// once per process: it starts the server's threads, which run until the process ends (a second
// call throws std::logic_error).
void serve(Listener& listener, const Router& router);

}  // namespace http
