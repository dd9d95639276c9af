#include "http/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

namespace http {
namespace {

TEST(Wire, CleanPath) {
  struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "/"},
      {"/", "/"},
      {"health", "/health"},
      {"//health", "/health"},
      {"/./health", "/health"},
      {"/a/../health", "/health"},
      {"/health/.", "/health"},
      {"/health/", "/health/"},
      {"/x//y", "/x/y"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../", "/a/"},
      {"/a/./", "/a/"},
      {"/a/..b", "/a/..b"},
      {"/.a/b.", "/.a/b."},
      {"/a/b/c", "/a/b/c"},
      {"/a//", "/a/"},
      {"/.../x", "/.../x"},
      {"/a/b/..", "/a"},
      {"/a/b/.", "/a/b"},
  };
  for (auto& r : rows) EXPECT_EQ(cleanPath(r.in), r.out) << r.in;
}

TEST(Wire, RedirectEscapes) {
  EXPECT_EQ(escapePath("/aZ09-._~$&+,/:;=@"), "/aZ09-._~$&+,/:;=@");
  EXPECT_EQ(escapePath(std::string("/a b\"<>?#%\x7F\xC3\n\0", 14)),
            "/a%20b%22%3C%3E%3F%23%25%7F%C3%0A%00");
  EXPECT_EQ(htmlEscape("/a?b=1&c='<\">'"), "/a?b=1&amp;c=&#39;&lt;&#34;&gt;&#39;");
}

TEST(Wire, AcceptRetryDelays) {
  std::chrono::milliseconds d{0};
  std::string printed;
  for (int i = 0; i < 10; ++i) {
    d = nextAcceptDelay(d);
    printed += formatDelay(d) + " ";
  }
  EXPECT_EQ(printed, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s ");
}

TEST(Wire, PeerText) {
  auto text = [](const char* path, size_t n) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path, n);
    return peerText(a);
  };
  EXPECT_EQ(text("", 0), "@");
  EXPECT_EQ(text("\0name", 5), "@name");
  EXPECT_EQ(text("\0na\0me", 7), "@na");
  EXPECT_EQ(text("/tmp/client.sock", 16), "/tmp/client.sock");
  std::string full(sizeof(sockaddr_un::sun_path), 'p');  // no zero byte at all
  EXPECT_EQ(text(full.data(), full.size()), full);
}

}  // namespace
}  // namespace http
