// Answer framing (response.cpp): what turns a handler's header fields and writes into bytes.
// Private to lib/http.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

struct Exchange;

// Completes the answer after the handler returned: the head if none went out yet, the buffered
// bytes, the last chunk; off a loop, sends them. Throws when the peer is gone.
void finish(Exchange& ex);

// Pure helpers of the answer's head. Any thread.

// The standard reason phrase ("OK" for 200); "" for a code without one.
std::string_view statusText(int code);

// "Sun, 06 Nov 1994 08:49:37 GMT" for `t`.
std::string httpDate(time_t t);

// "Date: <now>\r\n" (or for the second `now`), rebuilt at most once a second per thread; the
// view lasts until the thread's next call.
std::string_view dateLine();
std::string_view dateLine(time_t now);

// The media type of a body from its first 512 bytes, after the WHATWG sniffing rules:
// "text/html; charset=utf-8", "text/plain; charset=utf-8", "application/octet-stream", ...
std::string_view sniffContentType(std::string_view body);

}  // namespace http
