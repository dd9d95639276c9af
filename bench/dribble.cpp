// Slow peers for the vote page: K connections over a Unix-domain socket each send a POST head
// (padded with header fields to H bytes when asked, of about 1,000 bytes each or of F) announcing
// a form body of B bytes, then P bytes of the body (default one) per interval on every connection,
// for a given time. It shows what a server spends on peers whose bodies are still arriving. When
// the time is up, the rest of every body goes out at once and every answer is read in full, so that
// a server which lost or refused a slow peer shows errors.
//
// Prints "dribbling K connections" once every head is out (the moment to look at the server),
// then a table and one JSON line (the last line of standard output).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "answer.h"
#include "options.h"

namespace {

struct Options {
  std::string socket;
  std::string path = "/";
  int peers = 2000;
  int bodyBytes = 100;
  int headBytes = 0;   // 0: no padding
  int fieldBytes = 0;  // of each padding field; 0: about 1,000
  int piece = 1;
  double seconds = 15;
  double interval = 1;
};

[[noreturn]] void usage(const char* why) {
  if (why) fprintf(stderr, "dribble: %s\n", why);
  fprintf(stderr,
          "usage: dribble --socket PATH [--path /x] [--peers K] [--body-bytes B]\n"
          "               [--head-bytes H] [--field-bytes F] [--piece P] [--seconds S]\n"
          "               [--interval I]\n"
          "  K connections send a form POST head with Content-Length B (padded with fields to\n"
          "  about H bytes, of F bytes each when given), then P body bytes (default 1) every\n"
          "  I seconds (default 1) on each, for S seconds (default 15); then the rest of each\n"
          "  body at once, and every answer is read.\n");
  exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  options::Cursor a{argc, argv, usage};
  while (a.next()) {
    if (a.name == "--socket")
      o.socket = a.value();
    else if (a.name == "--path")
      o.path = a.value();
    else if (a.name == "--peers")
      o.peers = int(a.number(1));
    else if (a.name == "--body-bytes")
      o.bodyBytes = int(a.number(32));
    else if (a.name == "--head-bytes")
      o.headBytes = int(a.number(0));
    else if (a.name == "--field-bytes")
      o.fieldBytes = int(a.number(5));
    else if (a.name == "--piece")
      o.piece = int(a.number(1));
    else if (a.name == "--seconds")
      o.seconds = a.number(0.001);
    else if (a.name == "--interval")
      o.interval = a.number(0.001);
    else
      a.unknown();
  }
  if (o.socket.empty()) usage("--socket is required");
  return o;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A form body of exactly `size` bytes that carries a choice: "contestant=apple&pad=xxx...".
std::string formBody(int size) {
  std::string body = "contestant=apple&pad=";
  body.resize(size_t(size), 'x');
  return body;
}

struct Peer {
  int fd = -1;
  size_t sent = 0;  // body bytes sent
  answer::Reader reader;
  std::string in;
};

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n, size -= size_t(n);
  }
  return true;
}

// A blocking connect waits while the server's accept queue is full; anything else fails.
int connectTo(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void drop(Peer& p) {
  if (p.fd >= 0) ::close(p.fd);
  p.fd = -1;
}

// Fills `watch` with the open peers and `who` with their places in `peers`.
void watchOpen(const std::vector<Peer>& peers, std::vector<pollfd>& watch,
               std::vector<size_t>& who) {
  watch.clear(), who.clear();
  for (size_t i = 0; i < peers.size(); i++)
    if (peers[i].fd >= 0) watch.push_back({peers[i].fd, POLLIN, 0}), who.push_back(i);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  sockaddr_un addr{};
  if (o.socket.size() >= sizeof addr.sun_path) usage("socket path too long");
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, o.socket.data(), o.socket.size());
  signal(SIGPIPE, SIG_IGN);
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < rlim_t(o.peers) + 64) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, rlim_t(o.peers) + 64);
    setrlimit(RLIMIT_NOFILE, &r);
  }

  const std::string body = formBody(o.bodyBytes);
  std::string head = "POST " + o.path +
                     " HTTP/1.1\r\nHost: localhost\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n";
  // "p:v\r\n" at 5 bytes: the most fields a head of that size can carry.
  const std::string small =
      o.fieldBytes ? "p:" + std::string(size_t(o.fieldBytes - 4), 'v') + "\r\n" : "";
  for (int i = 0; head.size() + 2 < size_t(o.headBytes); i++)
    head += o.fieldBytes ? small
                         : "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  head += "\r\n";
  uint64_t connectFailed = 0, early = 0, cut = 0, badStatus = 0, ok = 0;
  std::vector<Peer> peers(size_t(o.peers));
  double t0 = now();
  for (Peer& p : peers) {
    p.fd = connectTo(addr);
    if (p.fd < 0) {
      connectFailed++;
      continue;
    }
    if (!writeAll(p.fd, head.data(), head.size())) cut++, drop(p);
  }
  size_t open =
      size_t(std::count_if(peers.begin(), peers.end(), [](auto& p) { return p.fd >= 0; }));
  printf("dribbling %zu connections (%llu failed to connect) after %.2f s\n", open,
         (unsigned long long)connectFailed, now() - t0);
  fflush(stdout);

  // One byte per peer per interval. A peer that becomes readable before its body is whole was
  // answered or dropped early: counted and closed.
  std::vector<pollfd> watch;
  std::vector<size_t> who;
  double start = now(), next = start;
  size_t bodyLimit = body.size() - 1;  // the last byte goes out with the rest at the end
  while (now() - start < o.seconds) {
    for (Peer& p : peers) {
      if (p.fd < 0 || p.sent >= bodyLimit) continue;
      size_t n = std::min(size_t(o.piece), bodyLimit - p.sent);
      if (!writeAll(p.fd, body.data() + p.sent, n))
        cut++, drop(p);
      else
        p.sent += n;
    }
    next += o.interval;
    for (;;) {
      double left = std::min(next, start + o.seconds) - now();
      watchOpen(peers, watch, who);
      int n = ::poll(watch.data(), watch.size(), left > 0 ? int(left * 1000) + 1 : 0);
      for (size_t i = 0; n > 0 && i < watch.size(); i++)
        if (watch[i].revents) early++, drop(peers[who[i]]);
      if (left <= 0 || n == 0) break;
    }
  }
  double dribbled = now() - start;
  size_t bytesEach = 0;
  for (const Peer& p : peers) bytesEach = std::max(bytesEach, p.sent);

  // The rest of every body, then every answer in full.
  for (Peer& p : peers) {
    if (p.fd < 0) continue;
    answer::reset(p.reader, false);
    if (!writeAll(p.fd, body.data() + p.sent, body.size() - p.sent)) cut++, drop(p);
  }
  for (;;) {
    watchOpen(peers, watch, who);
    if (watch.empty()) break;
    if (::poll(watch.data(), watch.size(), 30000) <= 0) {
      cut += watch.size();  // no answer in 30 s: the server holds them
      break;
    }
    for (size_t i = 0; i < watch.size(); i++) {
      if (!watch[i].revents) continue;
      Peer* p = &peers[who[i]];
      char chunk[16384];
      ssize_t n = ::recv(p->fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (answer::endOfStream(p->reader))
          p->reader.status == 200 ? ok++ : badStatus++;
        else
          cut++;
        drop(*p);
        continue;
      }
      p->in.append(chunk, size_t(n));
      size_t used = answer::feed(p->reader, p->in.data(), p->in.size());
      p->in.erase(0, used);
      if (p->reader.phase == answer::Phase::bad) {
        cut++, drop(*p);
      } else if (p->reader.phase == answer::Phase::done) {
        p->reader.status == 200 ? ok++ : badStatus++;
        drop(*p);
      }
    }
  }
  double total = now() - t0;

  uint64_t errors = connectFailed + early + cut + badStatus;
  printf("%-12s POST %s (unix:%s), %d peers, %zu-byte form body\n", "target", o.path.c_str(),
         o.socket.c_str(), o.peers, body.size());
  printf("%-12s %zu body bytes each over %.2f s, %d per %.3g s\n", "dribble", bytesEach, dribbled,
         o.piece, o.interval);
  printf("%-12s %llu answered 200 after the rest of the body\n", "answers", (unsigned long long)ok);
  printf("%-12s connect %llu, early %llu, cut %llu, status %llu\n", "errors",
         (unsigned long long)connectFailed, (unsigned long long)early, (unsigned long long)cut,
         (unsigned long long)badStatus);
  printf(
      "{\"mode\":\"dribble\",\"path\":\"%s\",\"peers\":%d,\"opened\":%zu,\"head_bytes\":%zu,"
      "\"body_bytes\":%zu,\"dribbled_bytes\":%zu,\"dribble_s\":%.3f,\"seconds\":%.3f,"
      "\"answers\":%llu,\"errors\":%llu,\"connect\":%llu,\"early\":%llu,\"cut\":%llu,"
      "\"bad_status\":%llu}\n",
      o.path.c_str(), o.peers, open, head.size(), body.size(), bytesEach, dribbled, total,
      (unsigned long long)ok, (unsigned long long)errors, (unsigned long long)connectFailed,
      (unsigned long long)early, (unsigned long long)cut, (unsigned long long)badStatus);
  return 0;
}
