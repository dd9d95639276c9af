// The Unix-domain listener: its error texts, its close, and the accept loop's retry delays and
// peer texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/http.h"
#include "http/listener.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;

// Gives the text of the error listenUnix throws, or "" when it succeeds. A listener that did open
// is closed at once, so its socket file does not stay behind.
std::string listenError(const std::string& path) {
  try {
    auto l = http::listenUnix(path);
    http::closeListener(*l);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(ListenUnix, ErrorTexts) {
  testkit::TempDir s;
  std::string full = s.path + "/full";
  fs::create_directory(full);
  // The entry keeps the directory non-empty, so a plain remove of the path cannot clear the way
  // for bind.
  std::ofstream(full + "/x") << "x";
  std::string file = s.path + "/file";
  std::ofstream(file) << "x";
  // sun_path holds 108 bytes with the terminating zero: 107 fit, 108 do not.
  std::string fits = s.path + "/" + std::string(107 - s.path.size() - 1, 'a');
  std::string tooLong = fits + "b";

  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {fits, ""},
      {tooLong, "listen unix " + tooLong + ": bind: invalid argument"},
      {full, "listen unix " + full + ": bind: address already in use"},
      {file, "listen unix " + file + ": bind: address already in use"},
      {s.path + "/no/such/dir/s",
       "listen unix " + s.path + "/no/such/dir/s: bind: no such file or directory"},
  };
  for (auto& c : cases) EXPECT_EQ(listenError(c.path), c.want) << c.path.size() << " bytes";
}

TEST(CloseListener, WakesABlockedAcceptRemovesTheFileOnce) {
  testkit::TempDir s;
  std::string path = s.path + "/s.sock";
  auto l = http::listenUnix(path);
  EXPECT_TRUE(fs::is_socket(path));

  int acceptResult = 0;
  std::thread acceptor([&] { acceptResult = ::accept(l->fd, nullptr, nullptr); });
  // Nothing signals that accept has been entered; the pause lets the thread block there, so that
  // the close has a waiting call to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  http::closeListener(*l);
  // Hangs if the close leaves accept blocked; once it returns, acceptResult can be read without a
  // race.
  acceptor.join();
  EXPECT_LT(acceptResult, 0);
  EXPECT_FALSE(fs::exists(path));

  // A second close must not remove what now lives at the path.
  std::ofstream(path) << "someone else's";
  http::closeListener(*l);
  EXPECT_TRUE(fs::exists(path));
}

TEST(Listener, AcceptRetryDelays) {
  std::chrono::milliseconds d{0};
  std::string printed;
  for (int i = 0; i < 10; ++i) {
    // Each delay is worked out from the last: 0 gives 5ms, then it doubles up to 640ms, and 1280ms
    // is capped at 1s.
    d = http::nextAcceptDelay(d);
    printed += http::formatDelay(d) + " ";
  }
  EXPECT_EQ(printed, "5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s ");
}

TEST(Listener, PeerText) {
  auto text = [](const char* path, size_t n) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies by count, since a path may hold zero bytes; the rest of sun_path stays zero.
    memcpy(a.sun_path, path, n);
    return http::peerText(a);
  };
  EXPECT_EQ(text("", 0), "@");
  EXPECT_EQ(text("\0name", 5), "@name");
  // The seven bytes include the literal's own terminator; the leading zero prints as "@" and the
  // next one ends the text.
  EXPECT_EQ(text("\0na\0me", 7), "@na");
  EXPECT_EQ(text("/tmp/client.sock", 16), "/tmp/client.sock");
  std::string full(sizeof(sockaddr_un::sun_path), 'p');  // no zero byte at all
  // With all 108 bytes filled, only the array's size can end the text.
  EXPECT_EQ(text(full.data(), full.size()), full);
}

}  // namespace
