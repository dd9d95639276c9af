// Peers that lean on a server while another load measures it, over a Unix-domain socket, for
// a given time, from one thread (poll):
//   pipeline  K peers each write 64 KiB of pipelined requests without pause, and read what
//             comes back without looking at it
//   unread    K peers each write 64 KiB of pipelined requests once and never read
//   leave     every 200 ms, K peers each send one request and close at once
//   burst     every round, K peers each send one request with "Connection: close" and read
//             to the end; the next round starts when all have ended (or the time is up)
// Prints "abusing" once the first round is out (the moment to measure), then one JSON line
// (the last line of standard output): the mode, the peers, the rounds, requests sent and
// bytes read.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"

namespace {

struct Options {
  std::string socket;
  std::string mode;
  std::string path = "/";
  int peers = 16;
  double seconds = 3;
};

[[noreturn]] void usage(const char* why) {
  if (why) fprintf(stderr, "abuse: %s\n", why);
  fprintf(stderr,
          "usage: abuse --socket PATH --mode pipeline|unread|leave|burst [--path /x]\n"
          "             [--peers K] [--seconds S]\n");
  exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  options::Cursor a{argc, argv, usage};
  while (a.next()) {
    if (a.name == "--socket")
      o.socket = a.value();
    else if (a.name == "--mode")
      o.mode = a.value();
    else if (a.name == "--path")
      o.path = a.value();
    else if (a.name == "--peers")
      o.peers = int(a.number(1));
    else if (a.name == "--seconds")
      o.seconds = a.number(0.001);
    else
      a.unknown();
  }
  if (o.socket.empty()) usage("--socket is required");
  if (o.mode != "pipeline" && o.mode != "unread" && o.mode != "leave" && o.mode != "burst")
    usage("--mode is one of pipeline, unread, leave, burst");
  return o;
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int dial(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

struct Peer {
  int fd = -1;
  size_t sent = 0;  // of the current write
};

struct Totals {
  long rounds = 0, requests = 0, bytesRead = 0, failedConnects = 0;
};

// Reads what is there; false once the peer's end came.
bool drain(int fd, Totals& t) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      t.bytesRead += n;
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

// Sends from `p.sent` on; true when all of `bytes` is out.
bool push(Peer& p, const std::string& bytes) {
  while (p.sent < bytes.size()) {
    ssize_t n = send(p.fd, bytes.data() + p.sent, bytes.size() - p.sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p.sent += size_t(n);
  }
  return true;
}

void announce() {
  printf("abusing\n");
  fflush(stdout);
}

void pipelined(const Options& o, const std::string& one, bool reads, Totals& t) {
  std::string run;
  while (run.size() + one.size() <= (64 << 10)) run += one;
  long each = long(run.size() / one.size());
  std::vector<Peer> peers(size_t(o.peers));
  for (Peer& p : peers) {
    p.fd = dial(o.socket);
    if (p.fd < 0) ++t.failedConnects;
  }
  t.rounds = 1;
  announce();
  double end = now() + o.seconds;
  std::vector<pollfd> fds;
  while (now() < end) {
    fds.clear();
    for (Peer& p : peers) {
      if (p.fd < 0) continue;
      bool writing = reads || p.sent < run.size();
      fds.push_back({p.fd, short((writing ? POLLOUT : 0) | (reads ? POLLIN : 0)), 0});
    }
    if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
    size_t i = 0;
    for (Peer& p : peers) {
      if (p.fd < 0) continue;
      short got = fds[i++].revents;
      if ((got & POLLIN) && !drain(p.fd, t)) {
        close(p.fd);
        p.fd = -1;
        continue;
      }
      if (got & POLLOUT) {
        if (push(p, run)) {
          t.requests += each;
          if (reads) p.sent = 0;  // and again
        }
      }
    }
  }
  for (Peer& p : peers)
    if (p.fd >= 0) close(p.fd);
}

// One round: K peers connect and each send `one`; their descriptors. Announces the first.
std::vector<int> sendRound(const Options& o, const std::string& one, Totals& t) {
  std::vector<int> fds;
  for (int i = 0; i < o.peers; ++i) {
    int fd = dial(o.socket);
    if (fd < 0) {
      ++t.failedConnects;
      continue;
    }
    if (send(fd, one.data(), one.size(), MSG_NOSIGNAL) == ssize_t(one.size())) ++t.requests;
    fds.push_back(fd);
  }
  if (++t.rounds == 1) announce();
  return fds;
}

void leaving(const Options& o, const std::string& one, Totals& t) {
  double end = now() + o.seconds;
  while (now() < end) {
    double next = now() + 0.2;
    for (int fd : sendRound(o, one, t)) close(fd);
    while (now() < next) usleep(1000);
  }
}

void bursts(const Options& o, const std::string& one, Totals& t) {
  double end = now() + o.seconds;
  while (now() < end) {
    std::vector<int> open = sendRound(o, one, t);
    while (!open.empty() && now() < end) {  // a server that hangs must not hang the bench
      std::vector<pollfd> fds;
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
      std::vector<int> still;
      for (const pollfd& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR)) || drain(p.fd, t)) {
          still.push_back(p.fd);
        } else {
          close(p.fd);
        }
      }
      open.swap(still);
    }
    for (int fd : open) close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string keep = "GET " + o.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string closing = "GET " + o.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Totals t;
  if (o.mode == "pipeline") pipelined(o, keep, true, t);
  if (o.mode == "unread") pipelined(o, keep, false, t);
  if (o.mode == "leave") leaving(o, keep, t);
  if (o.mode == "burst") bursts(o, closing, t);
  printf(
      "{\"mode\":\"%s\",\"peers\":%d,\"rounds\":%ld,\"requests\":%ld,\"bytes_read\":%ld,"
      "\"failed_connects\":%ld}\n",
      o.mode.c_str(), o.peers, t.rounds, t.requests, t.bytesRead, t.failedConnects);
  return 0;
}
