/*
 * Checks the retry delays as one printed sequence, and the peer texts from addresses built by
 * hand.
 */
#include "http/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

namespace http {
namespace {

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
    // The length is passed since some paths hold zero bytes, where strcpy would stop.
    memcpy(a.sun_path, path, n);
    return peerText(a);
  };
  EXPECT_EQ(text("", 0), "@");
  EXPECT_EQ(text("\0name", 5), "@name");
  // The name ends at the next zero byte, so "me" is dropped.
  EXPECT_EQ(text("\0na\0me", 7), "@na");
  EXPECT_EQ(text("/tmp/client.sock", 16), "/tmp/client.sock");
  std::string full(sizeof(sockaddr_un::sun_path), 'p');  // no zero byte at all
  EXPECT_EQ(text(full.data(), full.size()), full);
}

}  // namespace
}  // namespace http
