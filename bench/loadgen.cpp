// Load generator for HTTP/1.1 over a Unix-domain socket.
//
// Several threads, each with its own epoll set, share N keep-alive connections; every
// connection carries one request at a time. Each answer is read in full (status line, fields,
// Content-Length, chunked or close-delimited body) before the next request goes out, and its
// latency (request written to answer complete) lands in a log-linear histogram. A run ends after
// a duration or a number of requests; the hold mode instead opens K connections, takes one
// answer on each, holds them idle until a line arrives on standard input, and then has every
// one of them served once more.
//
// Prints a table and one JSON line (the last line of standard output).
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "answer.h"
#include "options.h"

namespace {

struct Options {
  std::string socket = "/tmp/pairbooth.sock";
  std::string path = "/";
  std::string method = "GET";
  int connections = 64;
  double seconds = 0;
  int64_t requests = 0;
  int threads = 1;
  int hold = 0;
  int expect = 200;
  bool spin = false;  // poll without sleeping, so that answers never pay for waking us
};

[[noreturn]] void usage(const char* why) {
  if (why) fprintf(stderr, "loadgen: %s\n", why);
  fprintf(stderr,
          "usage: loadgen [--socket PATH] [--path /x] [--method GET] [--connections N]\n"
          "               [--seconds S | --requests N] [--threads T] [--expect STATUS]\n"
          "               [--spin]\n"
          "       loadgen --hold K [--socket PATH] [--path /x] [--threads T]\n"
          "  Load mode: N keep-alive connections, one request at a time on each, for S seconds\n"
          "  (default 5) or N requests in all. Hold mode: K connections each take one answer,\n"
          "  then wait idle; after \"held\" is printed, a line on standard input has each of them\n"
          "  served once more.\n");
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
    else if (a.name == "--method")
      o.method = a.value();
    else if (a.name == "--connections")
      o.connections = int(a.number(1));
    else if (a.name == "--seconds")
      o.seconds = a.number(0.001);
    else if (a.name == "--requests")
      o.requests = int64_t(a.number(1));
    else if (a.name == "--threads")
      o.threads = int(a.number(1));
    else if (a.name == "--hold")
      o.hold = int(a.number(1));
    else if (a.name == "--expect")
      o.expect = int(a.number(100));
    else if (a.name == "--spin")
      o.spin = true;
    else
      a.unknown();
  }
  if (o.seconds > 0 && o.requests > 0) usage("--seconds and --requests exclude each other");
  if (o.seconds == 0 && o.requests == 0) o.seconds = 5;
  if (o.hold) o.connections = o.hold;
  o.threads = std::min(o.threads, o.connections);
  return o;
}

uint64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Log-linear histogram of nanoseconds: exact below 128, then 64 buckets per power of two, so a
// reported quantile is at most 1/64 above the true value.
struct Histogram {
  static constexpr int sub = 7;
  static constexpr size_t size = (1u << sub) + (64 - sub) * (1u << (sub - 1));
  std::array<uint64_t, size> counts{};
  uint64_t total = 0;
  uint64_t max = 0;
};

size_t bucketOf(uint64_t v) {
  constexpr int s = Histogram::sub;
  if (v < (1u << s)) return size_t(v);
  int e = 63 - std::countl_zero(v);  // >= s
  uint64_t top = v >> (e - s + 1);   // in [64, 128)
  return (1u << s) + size_t(e - s) * (1u << (s - 1)) + size_t(top - (1u << (s - 1)));
}

uint64_t bucketTop(size_t b) {
  constexpr int s = Histogram::sub;
  if (b < (1u << s)) return b;
  size_t k = b - (1u << s);
  int e = int(k / (1u << (s - 1))) + s;
  uint64_t top = (k % (1u << (s - 1))) + (1u << (s - 1));
  return ((top + 1) << (e - s + 1)) - 1;
}

void record(Histogram& h, uint64_t ns) {
  h.counts[bucketOf(ns)]++;
  h.total++;
  h.max = std::max(h.max, ns);
}

void merge(Histogram& into, const Histogram& h) {
  for (size_t i = 0; i < Histogram::size; i++) into.counts[i] += h.counts[i];
  into.total += h.total;
  into.max = std::max(into.max, h.max);
}

uint64_t quantile(const Histogram& h, double q) {
  if (h.total == 0) return 0;
  uint64_t rank = uint64_t(q * double(h.total - 1)) + 1, seen = 0;
  for (size_t i = 0; i < Histogram::size; i++) {
    seen += h.counts[i];
    if (seen >= rank) return std::min(bucketTop(i), h.max);
  }
  return h.max;
}

struct Counts {
  uint64_t ok = 0;         // answers with the expected status
  uint64_t badStatus = 0;  // complete answers with another status
  uint64_t cut = 0;        // connection ended, or the answer was malformed, before it was whole
  uint64_t connect = 0;    // connection attempts that failed
  uint64_t closed = 0;     // answers after which the server ended the connection as announced
};

enum class State { off, waitRetry, connecting, sending, waiting, held, dead };

// A connection that fails this many times in a row (10 ms apart) is given up.
constexpr int maxFailures = 100;

struct Conn {
  int fd = -1;
  State state = State::off;
  size_t sent = 0;
  uint64_t sentAt = 0;
  uint64_t retryAt = 0;
  uint64_t firstTry = 0;
  int failures = 0;      // connection attempts failed in a row
  uint64_t answers = 0;  // complete answers on this slot
  answer::Reader reader;
  std::vector<char> buf;
  size_t len = 0;
};

struct Shared {
  Options opt;
  std::string request;
  sockaddr_un addr{};
  std::atomic<int64_t> tickets{0};
  std::atomic<bool> stop{false};
  uint64_t deadline = 0;
};

struct Worker {
  Shared* shared = nullptr;
  int epfd = -1;
  std::vector<Conn> conns;
  Histogram hist;
  Counts counts;
  bool measuring = true;
};

void closeConn(Worker& w, Conn& c) {
  if (c.fd >= 0) {
    epoll_ctl(w.epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
  }
  c.fd = -1;
  c.state = State::off;
  c.len = 0;
}

void connectFailed(Worker& w, Conn& c) {
  w.counts.connect++;
  c.firstTry = 0;
  c.state = ++c.failures >= maxFailures ? State::dead : State::waitRetry;
  c.retryAt = nowNs() + 10'000'000;
}

// Refusals for a full backlog are retried quietly for up to 10 s; anything else is counted and
// retried 10 ms later.
void startConnect(Worker& w, Conn& c, uint32_t index) {
  uint64_t now = nowNs();
  if (c.firstTry == 0) c.firstTry = now;
  c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return connectFailed(w, c);
  const sockaddr_un& a = w.shared->addr;
  int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    bool busy = errno == EAGAIN && now - c.firstTry < 10'000'000'000u;
    ::close(c.fd);
    c.fd = -1;
    if (!busy) return connectFailed(w, c);
    c.state = State::waitRetry;
    c.retryAt = now + 1'000'000;
    return;
  }
  c.firstTry = 0;
  c.failures = 0;
  epoll_event ev{};
  ev.events = rc == 0 ? EPOLLIN : EPOLLOUT;
  ev.data.u32 = index;
  epoll_ctl(w.epfd, EPOLL_CTL_ADD, c.fd, &ev);
  c.state = rc == 0 ? State::sending : State::connecting;
}

bool takeTicket(Shared& s) {
  if (s.opt.requests == 0) return !s.stop.load(std::memory_order_relaxed);
  return s.tickets.fetch_sub(1, std::memory_order_relaxed) > 0;
}

void wantWrite(Worker& w, Conn& c, uint32_t index, bool on) {
  epoll_event ev{};
  ev.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.u32 = index;
  epoll_ctl(w.epfd, EPOLL_CTL_MOD, c.fd, &ev);
}

// Writes (the rest of) the request; the answer is then awaited.
void sendRequest(Worker& w, Conn& c, uint32_t index) {
  const std::string& req = w.shared->request;
  if (c.sent == 0) {
    c.sentAt = nowNs();
    answer::reset(c.reader, w.shared->opt.method == "HEAD");
  }
  while (c.sent < req.size()) {
    ssize_t n = ::write(c.fd, req.data() + c.sent, req.size() - c.sent);
    if (n < 0 && errno == EAGAIN) {
      c.state = State::sending;
      wantWrite(w, c, index, true);
      return;
    }
    if (n <= 0) {
      w.counts.cut++;
      closeConn(w, c);
      return;
    }
    c.sent += size_t(n);
  }
  if (c.state == State::sending) wantWrite(w, c, index, false);
  c.sent = 0;
  c.state = State::waiting;
}

// The answer is complete: count it, then go on with the next request or reconnect.
void finishAnswer(Worker& w, Conn& c, uint32_t index, bool continueAfter) {
  if (w.measuring) record(w.hist, nowNs() - c.sentAt);
  c.answers++;
  if (c.reader.status == w.shared->opt.expect)
    w.counts.ok++;
  else
    w.counts.badStatus++;
  if (!c.reader.keepAlive) {
    w.counts.closed++;
    closeConn(w, c);
    return;
  }
  if (!continueAfter) {
    c.state = State::held;
    return;
  }
  if (takeTicket(*w.shared))
    sendRequest(w, c, index);
  else
    c.state = State::held;
}

void onReadable(Worker& w, Conn& c, uint32_t index, bool continueAfter) {
  if (c.state != State::waiting) {
    // Bytes or a close with no request outstanding: the server ended an idle connection, or
    // sent what nobody asked for.
    char scrap[256];
    ssize_t n = ::read(c.fd, scrap, sizeof scrap);
    if (n == 0 || (n < 0 && errno != EAGAIN))
      closeConn(w, c);
    else if (n > 0)
      w.counts.cut++, closeConn(w, c);
    return;
  }
  if (c.buf.size() - c.len < 16384) c.buf.resize(std::max<size_t>(65536, c.buf.size() * 2));
  ssize_t n = ::read(c.fd, c.buf.data() + c.len, c.buf.size() - c.len);
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {
    if (answer::endOfStream(c.reader)) {
      c.reader.keepAlive = false;
      finishAnswer(w, c, index, continueAfter);
    } else {
      w.counts.cut++;
      closeConn(w, c);
    }
    return;
  }
  c.len += size_t(n);
  size_t used = answer::feed(c.reader, c.buf.data(), c.len);
  memmove(c.buf.data(), c.buf.data() + used, c.len - used);
  c.len -= used;
  if (c.reader.phase == answer::Phase::bad || (c.reader.phase == answer::Phase::done && c.len)) {
    w.counts.cut++;
    closeConn(w, c);
    return;
  }
  if (c.reader.phase == answer::Phase::done) finishAnswer(w, c, index, continueAfter);
}

// One round of the event loop over a worker's connections. Opens what is closed (unless
// `reopen` is false), moves requests along, and returns the number of connections that still
// have a request outstanding or a connection to make.
size_t step(Worker& w, bool reopen, bool continueAfter, int timeoutMs) {
  uint64_t now = nowNs();
  size_t pending = 0;
  for (uint32_t i = 0; i < w.conns.size(); i++) {
    Conn& c = w.conns[i];
    if (c.state == State::off && reopen) {
      if (!w.shared->opt.requests || w.shared->tickets.load(std::memory_order_relaxed) > 0)
        startConnect(w, c, i);
    } else if (c.state == State::waitRetry && now >= c.retryAt) {
      startConnect(w, c, i);
    }
    if (c.state == State::sending && c.sent == 0) {
      if (takeTicket(*w.shared))
        sendRequest(w, c, i);
      else
        c.state = State::held;
    }
    if (c.state == State::connecting || c.state == State::sending || c.state == State::waiting ||
        c.state == State::waitRetry)
      pending++;
  }
  if (pending == 0) return 0;
  epoll_event events[512];
  int n = epoll_wait(w.epfd, events, 512, w.shared->opt.spin ? 0 : timeoutMs);
  for (int k = 0; k < n; k++) {
    uint32_t i = events[k].data.u32;
    Conn& c = w.conns[i];
    if (c.fd < 0) continue;
    if (c.state == State::connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        closeConn(w, c);
        connectFailed(w, c);
        continue;
      }
      c.state = State::sending;
      wantWrite(w, c, i, false);
      continue;
    }
    if (c.state == State::sending && (events[k].events & EPOLLOUT)) {
      sendRequest(w, c, i);
      continue;
    }
    onReadable(w, c, i, continueAfter);
  }
  return pending;
}

// Load mode: until the deadline, or until the tickets are spent and every answer is in.
void runLoad(Worker& w) {
  Shared& s = *w.shared;
  for (;;) {
    if (s.opt.seconds > 0 && nowNs() >= s.deadline) break;
    size_t pending = step(w, true, true, 5);
    if (s.opt.requests && pending == 0 && s.tickets.load() <= 0) break;
  }
}

// Hold mode, first half: every connection opened and served once, then left idle.
void runWarm(Worker& w) {
  // A slot is reopened until it has had one answer: one that the server then closed stays
  // closed and is missing from the held set.
  // A slot whose connection is cut before its answer gets three tries.
  std::vector<int> tries(w.conns.size(), 0);
  for (;;) {
    for (uint32_t i = 0; i < w.conns.size(); i++) {
      Conn& c = w.conns[i];
      if (c.state == State::off && c.answers == 0 && tries[i]++ < 3) startConnect(w, c, i);
    }
    if (step(w, false, false, 5) == 0) break;
  }
}

// Hold mode, second half: one request on every held connection, no reconnects.
void runRelease(Worker& w) {
  for (uint32_t i = 0; i < w.conns.size(); i++) {
    Conn& c = w.conns[i];
    if (c.state == State::held)
      sendRequest(w, c, i);
    else
      w.counts.cut++;  // lost while held (or never opened)
  }
  while (step(w, false, false, 50) > 0) {
  }
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void raiseFileLimit(size_t want) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= want) return;
  r.rlim_cur = std::min<rlim_t>(r.rlim_max, want);
  setrlimit(RLIMIT_NOFILE, &r);
}

void report(const Options& o, const char* mode, double seconds, const Histogram& h, const Counts& c,
            double cpu) {
  double rps = seconds > 0 ? double(c.ok + c.badStatus) / seconds : 0;
  double p50 = double(quantile(h, 0.50)) / 1e3, p99 = double(quantile(h, 0.99)) / 1e3,
         max = double(h.max) / 1e3;
  printf("%-12s %s %s (unix:%s)\n", "target", o.method.c_str(), o.path.c_str(), o.socket.c_str());
  printf("%-12s %s, %d connections, %d threads, %.2f s\n", "run", mode, o.connections, o.threads,
         seconds);
  printf("%-12s %llu answers, %.0f req/s\n", "throughput", (unsigned long long)(c.ok + c.badStatus),
         rps);
  printf("%-12s p50 %.1f us, p99 %.1f us, max %.1f us\n", "latency", p50, p99, max);
  printf("%-12s status %llu, cut %llu, connect %llu (closed by server: %llu)\n", "errors",
         (unsigned long long)c.badStatus, (unsigned long long)c.cut, (unsigned long long)c.connect,
         (unsigned long long)c.closed);
  printf("%-12s %.2f s of CPU (%.0f%% of %d threads)\n", "loadgen", cpu,
         seconds > 0 ? 100 * cpu / seconds / o.threads : 0, o.threads);
  printf(
      "{\"mode\":\"%s\",\"path\":\"%s\",\"connections\":%d,\"threads\":%d,\"seconds\":%.3f,"
      "\"answers\":%llu,\"rps\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,"
      "\"errors\":%llu,\"bad_status\":%llu,\"cut\":%llu,\"connect\":%llu,\"closed\":%llu,"
      "\"cpu_s\":%.3f}\n",
      mode, o.path.c_str(), o.connections, o.threads, seconds,
      (unsigned long long)(c.ok + c.badStatus), rps, p50, p99, max,
      (unsigned long long)(c.badStatus + c.cut + c.connect), (unsigned long long)c.badStatus,
      (unsigned long long)c.cut, (unsigned long long)c.connect, (unsigned long long)c.closed, cpu);
  fflush(stdout);
}

}  // namespace

// The histograms and counts of every worker, summed.
std::pair<Histogram, Counts> mergeWorkers(const std::vector<Worker>& workers) {
  Histogram h;
  Counts c;
  for (const Worker& w : workers) {
    merge(h, w.hist);
    c.ok += w.counts.ok, c.badStatus += w.counts.badStatus, c.cut += w.counts.cut;
    c.connect += w.counts.connect, c.closed += w.counts.closed;
  }
  return {h, c};
}

int main(int argc, char** argv) {
  Shared s;
  s.opt = parseOptions(argc, argv);
  const Options& o = s.opt;
  if (o.socket.size() >= sizeof s.addr.sun_path) usage("socket path too long");
  s.addr.sun_family = AF_UNIX;
  memcpy(s.addr.sun_path, o.socket.data(), o.socket.size());
  s.request = o.method + " " + o.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  s.tickets = o.requests;
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit(size_t(o.connections) + 64);

  std::vector<Worker> workers(size_t(o.threads));
  for (size_t t = 0; t < workers.size(); t++) {
    workers[t].shared = &s;
    workers[t].epfd = epoll_create1(EPOLL_CLOEXEC);
    workers[t].conns.resize(size_t(o.connections) / workers.size() +
                            (t < size_t(o.connections) % workers.size() ? 1 : 0));
  }

  std::vector<std::thread> threads;
  double cpu0 = cpuSeconds();
  if (!o.hold) {
    std::barrier start(o.threads + 1);
    for (Worker& w : workers)
      threads.emplace_back([&w, &start] {
        start.arrive_and_wait();
        runLoad(w);
      });
    uint64_t t0 = nowNs();
    s.deadline = t0 + uint64_t(o.seconds * 1e9);
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    double seconds = double(nowNs() - t0) / 1e9;
    auto [h, c] = mergeWorkers(workers);
    report(o, o.requests ? "count" : "duration", seconds, h, c, cpuSeconds() - cpu0);
    return 0;
  }

  // Hold mode.
  std::barrier held(o.threads + 1), go(o.threads + 1);
  for (Worker& w : workers)
    threads.emplace_back([&w, &held, &go] {
      w.measuring = false;
      runWarm(w);
      held.arrive_and_wait();
      go.arrive_and_wait();
      w.measuring = true;
      runRelease(w);
    });
  held.arrive_and_wait();
  size_t open = 0;
  uint64_t warmErrors = 0;
  for (Worker& w : workers) {
    for (Conn& c : w.conns) open += c.state == State::held;
    warmErrors += w.counts.badStatus + w.counts.cut + w.counts.connect;
    w.counts = Counts{};
  }
  printf("held %zu connections (%llu errors while opening)\n", open,
         (unsigned long long)warmErrors);
  fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  uint64_t t0 = nowNs();
  cpu0 = cpuSeconds();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  double seconds = double(nowNs() - t0) / 1e9;
  auto [h, c] = mergeWorkers(workers);
  report(o, "hold", seconds, h, c, cpuSeconds() - cpu0);
  return 0;
}
