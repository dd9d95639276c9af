// Answer framing (response.cpp): what turns a handler's header fields and writes into bytes.
// Private to lib/http.
#pragma once

namespace http {

struct Exchange;

// Completes the answer after the handler returned: the head if none went out yet, the buffered
// bytes, the last chunk; off a loop, sends them. Throws when the peer is gone.
void finish(Exchange& ex);

}  // namespace http
