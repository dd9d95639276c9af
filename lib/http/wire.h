// Pure helpers of the request path: path cleaning, the escapes of a redirect and the accept
// loop's retry delays and peer texts. Any thread.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

namespace http {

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

// The wait before retrying after a passing accept failure: 5ms after the first (`previous` 0),
// doubling after each further one in a row, at most 1s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// A delay as printed in the log: "5ms", "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

// The peer address text of an accepted connection from its zero-filled address: "@" for an
// unnamed peer, "@name" for an abstract name, else the bound path.
std::string peerText(const sockaddr_un& addr);

}  // namespace http
