// A whole deployment on scratch files: the service running as root on the example data with
// access granted to www-data, and a front server whose workers run as www-data, listening on a
// loopback port and forwarding to the socket through the shipped server block. Everything
// started here is stopped at the end of the scope, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace e2e {

// The front server's master process; its destructor stops it with SIGTERM (so the master takes
// its workers down with it) and kills it only when that does not work.
struct FrontServer {
  testkit::Proc proc;
  std::string prefix;  // its scratch folder: config, logs, temp paths
  int port = 0;
  FrontServer() = default;
  FrontServer(FrontServer&&) = default;
  FrontServer& operator=(FrontServer&&) = default;
  ~FrontServer();
  std::string errorLog() const;
};

struct Deployment {
  testkit::TempDir dir;  // made traversable for www-data; holds the socket and the database
  std::string socket, db, fruits, templates;
  testkit::Proc service;
  FrontServer front;

  // Starts both; fails the test (fatally, in the caller's ASSERT sense) when either does not
  // come up. Call through ASSERT_NO_FATAL_FAILURE.
  void start();
  std::string log() const { return service.err(); }
  std::string url(const std::string& target = "/") const;
};

// The names of the fruits in a fruits file, in file order.
std::vector<std::string> fruitNames(const std::string& fruitsPath);
// The distinct names of `names` that stand in `text` as whole words (no letter, digit, "-" or
// "_" right before or after), so that "apple" is not found inside "pineapple".
std::vector<std::string> namesIn(const std::string& text, const std::vector<std::string>& names);

// The text of an HTML page as a reader sees it: without its tags (so without attribute values
// such as picture data) and without the insides of style and script elements.
std::string pageText(const std::string& html);

// A loopback port that nobody listens on right now; a server may still lose it to someone
// else before it binds, so callers try again when binding fails.
int freePort();
// A connection to 127.0.0.1:port; -1 when nobody accepts.
int connectTcp(int port);

// One request to the front server on a fresh TCP connection to 127.0.0.1:port.
testkit::Response frontRequest(int port, const std::string& raw);
testkit::Response frontGet(int port, const std::string& target);

// Connects to the Unix socket from a child process running as `user` (its primary group, no
// supplementary groups); gives 0 on success or the errno of the refused connect.
int connectAs(const std::string& user, const std::string& socketPath);

// The real user ids of the direct children of `pid`.
std::vector<uid_t> childUids(pid_t pid);
uid_t uidOf(const std::string& user);

// The inodes of the server-side connections of the listener at `socketPath` open right now.
std::vector<unsigned long> openConnections(const std::string& socketPath);

// The path of `program` through PATH, or "" when it is not there.
std::string onPath(const std::string& program);

}  // namespace e2e
