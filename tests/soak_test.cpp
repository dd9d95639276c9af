// The real service under a long mix of traffic: valid requests of every shape, malformed and
// refused ones, slow and half-sent ones, bodies and heads at and over their limits, and abrupt
// closes, while the page template is rewritten and an outside writer locks the database now and
// then. Afterwards the service must still answer, hold the descriptors and threads it held
// before, not have grown in memory, and have answered every valid request correctly.
//
// SOAK_SECONDS sets the length of the traffic (60 by default).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> soakFruits = {"apple", "pear", "fig <&>",
                                             "kiwi",  "plum", "star fruit"};

// Two versions of the page; the second overflows the server's 2048-byte buffer, so its answers
// are chunked (HTTP/1.1) or end with the connection (HTTP/1.0).
const std::string rowTemplate = "{{range .}}[{{.Name}}|{{.Img}}|{{.Elo}}]{{end}}";
const std::string padding(3000, 'b');
const std::string soakPages[2] = {"A" + rowTemplate, "B" + padding + rowTemplate};

// Whether `body` is one of the two pages with two different fruits of the table.
bool isPage(const std::string& body) {
  size_t at = 1;
  if (body.starts_with("B")) {
    if (body.compare(1, padding.size(), padding) != 0) return false;
    at += padding.size();
  } else if (!body.starts_with("A")) {
    return false;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    if (at >= body.size() || body[at] != '[') return false;
    size_t end = body.find(']', at);
    if (end == std::string::npos) return false;
    std::string row = body.substr(at + 1, end - at - 1);
    size_t bar = row.find('|');
    if (bar == std::string::npos) return false;
    std::string name = row.substr(0, bar);
    if (std::find(soakFruits.begin(), soakFruits.end(), name) == soakFruits.end()) return false;
    if (row != name + "|" + name + ".png|1400") return false;
    seen.insert(name);
    at = end + 1;
  }
  return at == body.size() && seen.size() == 2;
}

bool isHealth(const testkit::Response& r, bool head = false) {
  return r.status == 200 && r.body == (head ? "" : "healthy") &&
         r.header("Content-Length") == "7" &&
         r.header("Content-Type") == "text/plain; charset=utf-8";
}

bool isPageAnswer(const testkit::Response& r) {
  return r.status == 200 && r.header("Content-Type") == "text/html" && isPage(r.body);
}

// Counts of one kind of traffic: how many were sent, and how many were answered as they must
// be (for abrupt closes, how many were made).
struct Tally {
  const char* name;
  bool valid;  // a valid request, which must get a correct answer
  std::atomic<uint64_t> sent{0}, ok{0};
};

enum Kind {
  kHealthKeepAlive,
  kHealthHead,
  kHealth10,
  kPageKeepAlive,
  kPage10,
  kPagePost,
  kPageChunked,
  kPipelined,
  kRedirect,
  kSlow,
  kBodyAtLimit,
  kBodyOverLimit,
  kIdleConnection,
  kMalformed,
  kHeadOverLimit,
  kHalfSent,
  kClosedUnread,
  kKinds
};

struct Soak {
  testkit::Service& s;
  std::array<Tally, kKinds> tally{{
      {"health, keep-alive", true},
      {"health, HEAD", true},
      {"health, HTTP/1.0", true},
      {"page, keep-alive", true},
      {"page, HTTP/1.0", true},
      {"page, form POST", true},
      {"page, chunked POST", true},
      {"pipelined, three at once", true},
      {"redirect", true},
      {"page, sent slowly", true},
      {"body at the limit", true},
      {"body over the limit", true},
      {"idle connection, used at the end", true},
      {"malformed, refused", false},
      {"head over the limit", false},
      {"half-sent, then closed", false},
      {"sent, closed unread", false},
  }};
  std::atomic<bool> stop{false};
  std::mutex failuresLock;
  std::vector<std::string> failures;  // the first few, for the report

  explicit Soak(testkit::Service& service) : s(service) {}

  void fail(Kind k, const std::string& what) {
    std::lock_guard g(failuresLock);
    if (failures.size() < 10) failures.push_back(std::string(tally[k].name) + ": " + what);
  }

  void count(Kind k, bool ok, const std::string& what = "") {
    ++tally[k].sent;
    if (ok) {
      ++tally[k].ok;
    } else {
      fail(k, what);
    }
  }

  // A new connection for traffic of kind `k`; a refused one counts as that kind failing.
  int connect(Kind k) {
    int fd = testkit::connectUnix(s.socket);
    if (fd < 0) count(k, false, "cannot connect");
    return fd;
  }

  // Closes a connection, dropping what the test kit may have read ahead on it.
  static void finish(int fd) {
    testkit::readAll(fd, 0);
    close(fd);
  }

  static std::string describe(const testkit::Response& r) {
    return std::to_string(r.status) + " " + r.raw.substr(0, 300);
  }

  void healthKeepAlive(std::mt19937& rng) {
    int fd = connect(kHealthKeepAlive);
    if (fd < 0) return;
    int n = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      testkit::sendAll(fd, "GET /health?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      auto r = testkit::readResponse(fd);
      count(kHealthKeepAlive, isHealth(r), describe(r));
    }
    finish(fd);  // the client closes a connection that the server keeps open
  }

  void one(Kind k, const std::string& raw, bool head, bool (*check)(const testkit::Response&)) {
    int fd = connect(k);
    if (fd < 0) return;
    testkit::sendAll(fd, raw);
    auto r = testkit::readResponse(fd, head);
    count(k, check(r), describe(r));
    finish(fd);
  }

  void pageKeepAlive(std::mt19937& rng) {
    int fd = connect(kPageKeepAlive);
    if (fd < 0) return;
    int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      testkit::sendAll(fd, "GET /?contestant=soak HTTP/1.1\r\nHost: x\r\n\r\n");
      auto r = testkit::readResponse(fd);
      count(kPageKeepAlive, isPageAnswer(r), describe(r));
    }
    finish(fd);
  }

  void pagePost() {
    std::string body = "contestant=post&other=1";
    one(kPagePost,
        "POST /?contestant=query HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        false, isPageAnswer);
  }

  void pageChunked() {
    one(kPageChunked,
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\nconte\r\nb\r\nstant=chunk\r\n0\r\n\r\n",
        false, isPageAnswer);
  }

  void pipelined() {
    int fd = connect(kPipelined);
    if (fd < 0) return;
    testkit::sendAll(fd,
                     "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /?contestant=pipe HTTP/1.1\r\nHost: x\r\n\r\n"
                     "HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto a = testkit::readResponse(fd);
    auto b = testkit::readResponse(fd);
    auto c = testkit::readResponse(fd, true);
    count(kPipelined, isHealth(a), describe(a));
    count(kPipelined, isPageAnswer(b), describe(b));
    count(kPipelined, isHealth(c, true) && c.header("Connection") == "close", describe(c));
    finish(fd);
  }

  void slow(std::mt19937& rng) {
    int fd = connect(kSlow);
    if (fd < 0) return;
    std::string raw = "GET /?contestant=slow HTTP/1.1\r\nHost: x\r\nX-Filler: abcdefgh\r\n\r\n";
    for (size_t at = 0; at < raw.size();) {
      size_t n = std::min(raw.size() - at, size_t{1} + rng() % 4);
      testkit::sendAll(fd, raw.substr(at, n));
      at += n;
      std::this_thread::sleep_for(1ms);
    }
    auto r = testkit::readResponse(fd);
    count(kSlow, isPageAnswer(r), describe(r));
    finish(fd);
  }

  struct Refusal {
    std::string raw;
    int status;
  };

  void malformed(std::mt19937& rng) {
    static const Refusal table[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
        {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
    };
    const Refusal& c = table[rng() % std::size(table)];
    int fd = connect(kMalformed);
    if (fd < 0) return;
    testkit::sendAll(fd, c.raw);
    std::string got = testkit::readAll(fd);  // to the server's close
    char next;
    bool closed = recv(fd, &next, 1, MSG_DONTWAIT | MSG_PEEK) == 0;  // not the time-out
    count(kMalformed, got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ") && closed,
          c.raw.substr(0, 40) + " -> " + got.substr(0, 80) + (closed ? "" : " (left open)"));
    close(fd);
  }

  void halfSent(std::mt19937& rng) {
    static const std::string whole =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 100\r\n\r\ncontestant=half";
    int fd = connect(kHalfSent);
    if (fd < 0) return;
    testkit::sendAll(fd, whole.substr(0, 1 + rng() % (whole.size() - 1)));
    if (rng() % 2) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
    count(kHalfSent, true);
    close(fd);
  }

  void closedUnread(std::mt19937& rng) {
    int fd = connect(kClosedUnread);
    if (fd < 0) return;
    testkit::sendAll(fd, rng() % 2 ? "GET /?contestant=gone HTTP/1.1\r\nHost: x\r\n\r\n"
                                   : "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    if (rng() % 2) {  // read the first bytes of the answer only
      char buf[16];
      recv(fd, buf, sizeof buf, 0);
    }
    count(kClosedUnread, true);
    close(fd);
  }

  // Bodies of exactly the form limit and one byte more, and a head over its limit.
  void big() {
    const size_t limit = 10485760;
    std::string atLimit = "contestant=limit&pad=";
    atLimit += std::string(limit - atLimit.size(), 'x');
    std::string over = "contestant=over&pad=";
    over += std::string(limit + 1 - over.size(), 'x');
    std::string hugeHead =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1048576 + 4096, 'h');
    for (int round = 0; !stop; ++round) {
      const std::string& body = round % 2 ? over : atLimit;
      one(round % 2 ? kBodyOverLimit : kBodyAtLimit,
          "POST /?contestant=query HTTP/1.1\r\nHost: x\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body,
          false, isPageAnswer);
      if (round % 4 == 0) {  // from the first round on: a slow build gets few rounds
        int fd = connect(kHeadOverLimit);
        if (fd < 0) continue;
        testkit::sendAll(fd, hugeHead);
        std::string got = testkit::readAll(fd);
        count(kHeadOverLimit, got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"),
              got.substr(0, 80));
        close(fd);
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  void client(unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop) {
      switch (rng() % 16) {
        case 0:
        case 1:
        case 2:
          healthKeepAlive(rng);
          break;
        case 3:
          one(kHealthHead, "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", true,
              [](const testkit::Response& r) { return isHealth(r, true); });
          break;
        case 4:
          one(kHealth10, "GET /health HTTP/1.0\r\n\r\n", false,
              [](const testkit::Response& r) { return r.version == "HTTP/1.0" && isHealth(r); });
          break;
        case 5:
        case 6:
          pageKeepAlive(rng);
          break;
        case 7:
          one(kPage10, "GET /?contestant=old HTTP/1.0\r\n\r\n", false,
              [](const testkit::Response& r) {
                return r.version == "HTTP/1.0" && isPageAnswer(r);
              });
          break;
        case 8:
          pagePost();
          break;
        case 9:
          pageChunked();
          break;
        case 10:
          pipelined();
          break;
        case 11:
          one(kRedirect, "GET //health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", false,
              [](const testkit::Response& r) {
                return r.status == 301 && r.header("Location") == "/health?x=1";
              });
          break;
        case 12:
          slow(rng);
          break;
        case 13:
          malformed(rng);
          break;
        case 14:
          halfSent(rng);
          break;
        default:
          closedUnread(rng);
          break;
      }
    }
  }
};

// The service is built like this test. Under the sanitizers it keeps freed memory for a while
// (AddressSanitizer in a quarantine, which the soak makes smaller, ThreadSanitizer with the
// shadow of every block).
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kRssSlackKb = 192 * 1024;
const std::string kServiceEnv =
    "ASAN_OPTIONS=" + std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
    ":quarantine_size_mb=32";
#elif defined(__SANITIZE_THREAD__)
constexpr size_t kRssSlackKb = 384 * 1024;
const std::string kServiceEnv;
#else
constexpr size_t kRssSlackKb = 32 * 1024;
const std::string kServiceEnv;
#endif

using testkit::Usage;
using testkit::usage;

// Waits for idle workers to leave: until the thread count has stayed at its lowest for 6 s
// (workers leave after 5 idle seconds), within `bound`; the reading at that point, with the
// database's descriptors counted apart.
Usage floorLevel(pid_t pid, const std::string& db, std::chrono::seconds bound) {
  auto deadline = Clock::now() + bound * testkit::timeScale();
  Usage low = usage(pid, db);
  auto since = Clock::now();
  while (Clock::now() < deadline && Clock::now() - since < 6s) {
    std::this_thread::sleep_for(250ms);
    Usage u = usage(pid, db);
    if (u.threads < low.threads || u.fds < low.fds) since = Clock::now();
    if (u.threads <= low.threads && u.fds <= low.fds) low = u;
  }
  return low;
}

// Holds the database locked from an outside connection for `hold`; false when the lock could
// not be had within the busy time-out (the service's readers kept it, as a slow sanitizer build
// may): that round of the fault is skipped, which says nothing about the service.
bool lockDatabase(const std::string& path, std::chrono::milliseconds hold) {
  testkit::DatabaseLock lock(path);
  if (!lock.held && !lock.busy) ADD_FAILURE() << lock.error;
  if (lock.held) std::this_thread::sleep_for(hold);
  return lock.held;
}

TEST(Soak, MixedTrafficUnderFaultsLeavesTheServiceAsItWas) {
  int seconds = 60;
  if (const char* env = getenv("SOAK_SECONDS")) seconds = std::max(1, atoi(env));

  testkit::Service s;
  std::string fruits = "[";
  for (const auto& name : soakFruits)
    fruits += (fruits.size() > 1 ? "," : "") + std::string(R"({"name":")") + name + R"(","img":")" +
              name + R"(.png"})";
  testkit::writeFile(s.fruits, fruits + "]");
  std::string page = s.templates + "/vote.html";
  testkit::writeFile(page, soakPages[0]);
  testkit::ProcOptions how;
  if (!kServiceEnv.empty()) how.env.push_back(kServiceEnv);
  s.start({}, how);
  ASSERT_TRUE(s.proc.running());
  pid_t pid = s.proc.pid;

  // One of each kind first, so that whatever the service makes on first use is in the baseline,
  // then a wait for idle workers to leave.
  Soak soak(s);
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < 8; ++i)
      warm.emplace_back([&soak, i] {
        std::mt19937 rng(i);
        soak.pageKeepAlive(rng);
      });
    for (auto& t : warm) t.join();
    std::mt19937 rng(1);
    soak.pipelined();
    soak.malformed(rng);
    soak.pageChunked();
    int fd = testkit::connectUnix(s.socket);
    testkit::sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1048576 + 8192, 'h'));
    testkit::readAll(fd);
    close(fd);
  }
  for (auto& t : soak.tally) t.sent = t.ok = 0;
  Usage before = floorLevel(pid, s.db, 30s);
  size_t logMark = s.log().size();
  ASSERT_TRUE(s.proc.running()) << s.log();

  // Connections that stay open and idle all along; each is used once at the end.
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(testkit::connectUnix(s.socket));

  std::atomic<uint64_t> rewrites{0}, locks{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; !soak.stop; ++i) {
      testkit::writeFile(page + ".new", soakPages[i % 2]);
      fs::rename(page + ".new", page);
      ++rewrites;
      std::this_thread::sleep_for(50ms);
    }
  });
  threads.emplace_back([&] {
    while (!soak.stop) {
      std::this_thread::sleep_for(1500ms);
      if (lockDatabase(s.db, 250ms)) ++locks;
    }
  });
  std::vector<Usage> samples;
  threads.emplace_back([&] {
    while (!soak.stop) {
      samples.push_back(usage(pid, s.db));
      std::this_thread::sleep_for(500ms);
    }
  });
  threads.emplace_back([&] { soak.big(); });
  const int clients = 24;
  for (int i = 0; i < clients; ++i) threads.emplace_back([&soak, i] { soak.client(1000 + i); });

  auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  soak.stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  ASSERT_TRUE(s.proc.running()) << s.log().substr(s.log().size() > 8000 ? s.log().size() - 8000
                                                                        : 0);
  for (int fd : idle) {
    if (fd < 0) {
      soak.count(kIdleConnection, false, "cannot connect");
      continue;
    }
    testkit::sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = testkit::readResponse(fd);
    soak.count(kIdleConnection, isHealth(r), Soak::describe(r));
    Soak::finish(fd);
  }
  EXPECT_TRUE(isHealth(testkit::get(s.socket, "/health")));
  Usage after = testkit::settle(pid, before, 30000, s.db);  // idle workers leave after 5 s

  // The figures.
  uint64_t valid = 0, correct = 0, other = 0;
  printf("[ figures  ] %.0f s, %d clients, %llu template rewrites, %llu database locks\n", elapsed,
         clients, static_cast<unsigned long long>(rewrites.load()),
         static_cast<unsigned long long>(locks.load()));
  for (const auto& t : soak.tally) {
    printf("[ figures  ] %-34s %8llu sent %8llu as they must be\n", t.name,
           static_cast<unsigned long long>(t.sent.load()),
           static_cast<unsigned long long>(t.ok.load()));
    if (t.valid) {
      valid += t.sent;
      correct += t.ok;
    } else {
      other += t.sent;
    }
  }
  Usage peak;
  for (const auto& u : samples) {
    peak.fds = std::max(peak.fds, u.fds);
    peak.threads = std::max(peak.threads, u.threads);
    peak.rssKb = std::max(peak.rssKb, u.rssKb);
  }
  // Memory after the first quarter, when every kind of request has run many times over.
  size_t warmRss = samples.empty() ? before.rssKb : samples[samples.size() / 4].rssKb;
  printf(
      "[ figures  ] valid requests %llu, answered correctly %llu; other connections %llu; "
      "%.0f valid requests/s\n",
      static_cast<unsigned long long>(valid), static_cast<unsigned long long>(correct),
      static_cast<unsigned long long>(other), valid / elapsed);
  printf(
      "[ figures  ] descriptors %zu before, %zu peak, %zu after (and the database's %zu before, "
      "%zu after); threads %zu before, %zu peak, %zu after; RSS %zu KiB before, %zu KiB after a "
      "quarter, %zu KiB peak, %zu KiB after\n",
      before.fds, peak.fds, after.fds, before.besidesFds, after.besidesFds, before.threads,
      peak.threads, after.threads, before.rssKb, warmRss, peak.rssKb, after.rssKb);
  for (const auto& f : soak.failures) printf("[ failure  ] %s\n", f.c_str());

  EXPECT_EQ(correct, valid);
  for (const auto& t : soak.tally) EXPECT_GT(t.sent.load(), 0u) << t.name << " never ran";
  EXPECT_EQ(soak.tally[kMalformed].ok.load(), soak.tally[kMalformed].sent.load());
  EXPECT_EQ(soak.tally[kHeadOverLimit].ok.load(), soak.tally[kHeadOverLimit].sent.load());
  EXPECT_EQ(after.fds, before.fds);
  // Draws that happened to overlap may leave a second idle database connection, never more.
  EXPECT_LE(after.besidesFds, 2u);
  EXPECT_LE(after.threads, before.threads);
  // Requests hold up to 10 MiB each while they run, and nothing afterwards: a leak of even a
  // few hundred bytes per request, or large blocks kept by the allocator, would show here.
  EXPECT_LT(after.rssKb, before.rssKb + kRssSlackKb);

  // The log: every form choice as sent, the body over the limit never read, no handler failure
  // but those of vanished peers, and no sanitizer report.
  std::string log = s.log().substr(logMark);
  EXPECT_EQ(testkit::countLines(log, "contestants: post"), soak.tally[kPagePost].ok.load());
  EXPECT_EQ(testkit::countLines(log, "contestants: chunk"), soak.tally[kPageChunked].ok.load());
  EXPECT_EQ(testkit::countLines(log, "contestants: limit"), soak.tally[kBodyAtLimit].ok.load());
  EXPECT_EQ(testkit::countLines(log, "contestants: over"), 0u);
  EXPECT_EQ(testkit::countLines(log, "contestants: query"), soak.tally[kBodyOverLimit].ok.load());
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos);
  for (const char* cause : {"template: ", "sql: ", "database is locked"})
    EXPECT_EQ(log.find(std::string(": ") + cause), std::string::npos) << cause;

  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
}

}  // namespace
