// The bare server: the anchor that pairbooth's CPU per page and per /health is set against. It
// does the work that every answer of the service must do, and nothing that a framework adds:
//
// - one thread, one epoll set (level-triggered), one receive per readable connection;
// - /health: its request line in the log, then the same answer pairbooth sends;
// - the vote page: its request line and its "contestants:" line (the query's `contestant`,
//   percent-decoded) in the log, two draws by `SELECT ... ORDER BY RANDOM() LIMIT 1`, each
//   prepared, stepped and finalized on a connection leased from the service's own pool (so
//   every connection gets exactly the service's set-up, and at most two stay idle), a redraw
//   while the names are equal, the template file opened, read whole and closed, and the page
//   written in the service's framing (chunks of 2048 bytes);
// - the log lines of one wake-up written in one write before any answer of that wake-up, and
//   each connection's answers of the wake-up sent in one send.
//
// In place of the template language the page is a trivial substitution: the file's text up to
// its first "{{- range" action and after the last "{{- end}}" is written as it is (comment
// actions dropped, the white space before the range trimmed), and between them a fixed card per
// fruit with the fruit's name and picture escaped for HTML and its rating as a decimal number. With
// the example page that gives the service's page byte for byte.
//
// Only what the bench sends is served: requests without a body, HTTP/1.1 keep-alive (HTTP/1.0 and
// "Connection: close" end the connection after the answer). A request with a body, a head over 64
// KiB or a failing draw or read ends its connection, with a line on standard error.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "sql/pool.h"

namespace {

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "bare: %s\n", why.c_str());
  exit(2);
}

[[noreturn]] void usage(const char* why) {
  if (why) fprintf(stderr, "bare: %s\n", why);
  fprintf(stderr,
          "usage: bare --socket PATH --db PATH --template DIR [--no-log]\n"
          "  Serves /health and the vote page on PATH from the fruits table of the database\n"
          "  (which must exist) and DIR/vote.html; logs to standard error unless --no-log.\n");
  exit(2);
}

struct Fruit {
  std::string name, img;
  int64_t elo = 0;
};

struct Conn {
  int fd = -1;
  std::string in, out;
  bool closeAfter = false;  // the answer just queued is the connection's last
  bool touched = false;     // has answers queued in this wake-up
  bool waitsOut = false;    // the socket refused part of an answer: EPOLLOUT is on
};

struct Server {
  int epoll = -1, listener = -1;
  bool log = true;
  sql::Pool* pool = nullptr;
  std::string templateFile;
  std::string lines;                // this wake-up's log lines
  std::vector<Conn*> touched;       // connections with answers of this wake-up
  std::string file, body;           // the template's bytes and the page's, reused
  time_t stampSecond = -1;          // the second of the texts below
  std::string logStamp, dateField;  // "2027/01/03 19:23:29 " and "Date: ...\r\n"
};

// The local time for log lines and the GMT date field, made once a second.
void stamp(Server& s) {
  time_t now = time(nullptr);
  if (now == s.stampSecond) return;
  s.stampSecond = now;
  tm local, gmt;
  localtime_r(&now, &local);
  gmtime_r(&now, &gmt);
  char buf[64];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  s.logStamp = buf;
  strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &gmt);
  s.dateField = buf;
}

// One log line with this file's name and the caller's line, as the service's lines carry theirs.
void logLine(Server& s, int line, std::initializer_list<std::string_view> message) {
  if (!s.log) return;
  s.lines += s.logStamp;
  s.lines += "bare.cpp:";
  s.lines += std::to_string(line);
  s.lines += ": ";
  for (std::string_view m : message) s.lines += m;
  s.lines += '\n';
}

Fruit draw(Server& s) {
  static const char sql[] = "SELECT name, img, elo FROM fruits ORDER BY RANDOM() LIMIT 1";
  sql::Lease lease(*s.pool);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(lease.conn, sql, sizeof sql - 1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(lease.conn));
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    std::string why = rc == SQLITE_DONE ? "no fruits" : sqlite3_errmsg(lease.conn);
    sqlite3_finalize(st);
    throw std::runtime_error(why);
  }
  Fruit f;
  f.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                size_t(sqlite3_column_bytes(st, 0)));
  f.img.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
               size_t(sqlite3_column_bytes(st, 1)));
  f.elo = sqlite3_column_int64(st, 2);
  sqlite3_finalize(st);
  return f;
}

void readTemplate(Server& s) {
  int fd = ::open(s.templateFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + s.templateFile + ": " + strerror(errno));
  s.file.clear();
  char chunk[8192];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) s.file.append(chunk, size_t(n));
  int err = errno;
  ::close(fd);
  if (n < 0) throw std::runtime_error("read " + s.templateFile + ": " + strerror(err));
}

void appendHtml(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
}

// Template text as it is, less its comment actions.
void appendText(std::string& out, std::string_view t) {
  for (;;) {
    size_t open = t.find("{{/*");
    out += t.substr(0, open);
    if (open == std::string_view::npos) return;
    size_t close = t.find("*/}}", open);
    if (close == std::string_view::npos) throw std::runtime_error("unclosed comment");
    t.remove_prefix(close + 4);
  }
}

void trimRight(std::string& out) {
  while (!out.empty() && strchr(" \t\r\n", out.back())) out.pop_back();
}

// The page's body: the template's text around its range, a card per fruit inside it.
void writePage(Server& s, const Fruit& one, const Fruit& two) {
  std::string_view t = s.file;
  size_t range = t.find("{{- range");
  size_t rangeEnd = range == std::string_view::npos ? range : t.find("}}", range);
  size_t end = t.rfind("{{- end}}");
  if (rangeEnd == std::string_view::npos || end == std::string_view::npos || end < rangeEnd)
    throw std::runtime_error("template: no range over the fruits");
  std::string& b = s.body;
  b.clear();
  appendText(b, t.substr(0, range));
  trimRight(b);  // the range's "{{- "
  const Fruit* fruits[] = {&one, &two};
  for (const Fruit* f : fruits) {
    if (f == &two) b += "\n  <div class=\"or\" aria-hidden=\"true\">or</div>";
    b += "\n  <form method=\"post\">\n    <button type=\"submit\" name=\"contestant\" value=\"";
    appendHtml(b, f->name);
    b += "\">\n      <img src=\"";
    appendHtml(b, f->img);
    b += "\" alt=\"\">\n      <span class=\"name\">";
    appendHtml(b, f->name);
    b += "</span>\n      <span class=\"elo\">rated ";
    b += std::to_string(f->elo);
    b += "</span>\n    </button>\n  </form>";
  }
  appendText(b, t.substr(end + 9));
}

// The value of the first well-formed `contestant` pair of a query, decoded ("+" a space).
std::string contestant(std::string_view query) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'                 ? c - '0'
           : (c | 32) >= 'a' && (c | 32) <= 'f' ? (c | 32) - 'a' + 10
                                                : -1;
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (!piece.starts_with("contestant=") || piece.find(';') != std::string_view::npos) continue;
    std::string v;
    bool ok = true;
    for (size_t i = 11; i < piece.size() && ok; i++) {
      if (piece[i] == '+') {
        v += ' ';
      } else if (piece[i] != '%') {
        v += piece[i];
      } else if (i + 2 < piece.size() && hex(piece[i + 1]) >= 0 && hex(piece[i + 2]) >= 0) {
        v += char(hex(piece[i + 1]) * 16 + hex(piece[i + 2]));
        i += 2;
      } else {
        ok = false;
      }
    }
    if (ok) return v;
  }
  return "";
}

void answerHealth(Server& s, Conn& c) {
  c.out += "HTTP/1.1 200 OK\r\n";
  c.out += s.dateField;
  c.out += "Content-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhealthy";
}

void answerPage(Server& s, Conn& c, std::string_view query) {
  std::string choice = contestant(query);
  logLine(s, __LINE__, {"contestants: ", choice});
  Fruit one = draw(s), two = draw(s);
  while (two.name == one.name) two = draw(s);
  readTemplate(s);
  writePage(s, one, two);
  c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  c.out += s.dateField;
  if (s.body.empty()) {
    c.out += "Content-Length: 0\r\n\r\n";
    return;
  }
  c.out += "Transfer-Encoding: chunked\r\n\r\n";
  // The service's answer buffer holds 2048 bytes: each fill of it goes out as one chunk.
  std::string_view b = s.body;
  char size[16];
  while (!b.empty()) {
    size_t n = b.size() < 2048 ? b.size() : 2048;
    c.out.append(size, size_t(snprintf(size, sizeof size, "%zx\r\n", n)));
    c.out += b.substr(0, n);
    c.out += "\r\n";
    b.remove_prefix(n);
  }
  c.out += "0\r\n\r\n";
}

// Serves the complete requests in the connection's buffer; false when it must close now.
bool serve(Server& s, Conn& c) {
  size_t at = 0;
  for (;;) {
    size_t end = c.in.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::string_view head(c.in.data() + at, end + 4 - at);
    at = end + 4;
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1), eol = head.find("\r\n");
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp2 > eol) return false;
    std::string_view method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = head.substr(sp2 + 1, eol - sp2 - 1);
    std::string_view fields = head.substr(eol);
    if (fields.find("\r\nContent-Length:") != std::string_view::npos ||
        fields.find("\r\nTransfer-Encoding:") != std::string_view::npos) {
      fprintf(stderr, "bare: a request with a body; closing\n");
      return false;
    }
    c.closeAfter =
        version != "HTTP/1.1" || fields.find("\r\nConnection: close\r\n") != std::string_view::npos;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    logLine(s, __LINE__, {method, " ", path, " @"});
    if (path == "/health") {
      answerHealth(s, c);
    } else {
      answerPage(s, c, q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    }
    if (!c.touched) {
      c.touched = true;
      s.touched.push_back(&c);
    }
    if (c.closeAfter) break;
  }
  c.in.erase(0, at);
  return c.in.size() <= 65536;
}

void closeConn(Conn* c) {
  ::close(c->fd);
  delete c;
}

void watch(Server& s, Conn* c, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  epoll_ctl(s.epoll, op, c->fd, &ev);
}

// The wake-up's end: its lines in one write, then each connection's answers in one send.
void flush(Server& s) {
  std::string_view l = s.lines;
  while (!l.empty()) {
    ssize_t n = ::write(2, l.data(), l.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("log: ") + strerror(errno));
    l.remove_prefix(size_t(n));
  }
  s.lines.clear();
  for (Conn* c : s.touched) {
    c->touched = false;
    if (c->waitsOut) continue;  // the rest goes when the socket takes it
    ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      closeConn(c);
      continue;
    }
    c->out.erase(0, n < 0 ? 0 : size_t(n));
    if (!c->out.empty()) {
      c->waitsOut = true;
      watch(s, c, EPOLLOUT, EPOLL_CTL_MOD);
    } else if (c->closeAfter) {
      closeConn(c);
    }
  }
  s.touched.clear();
}

void accept(Server& s) {
  for (;;) {
    int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a failure that the next wake-up retries
    Conn* c = new Conn;
    c->fd = fd;
    c->in.reserve(4096);
    c->out.reserve(4096);
    watch(s, c, EPOLLIN, EPOLL_CTL_ADD);
  }
}

void onEvent(Server& s, Conn* c, uint32_t events) {
  if (c->waitsOut) {
    ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return closeConn(c);
    c->out.erase(0, n < 0 ? 0 : size_t(n));
    if (!c->out.empty()) return;
    if (c->closeAfter) return closeConn(c);
    c->waitsOut = false;
    watch(s, c, EPOLLIN, EPOLL_CTL_MOD);
    return;
  }
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
  char buf[65536];
  ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    if (!c->touched) return closeConn(c);
    c->closeAfter = true;  // answer what it asked first
    return;
  }
  c->in.append(buf, size_t(n));
  try {
    if (!serve(s, *c)) c->closeAfter = true;
  } catch (const std::exception& e) {
    fprintf(stderr, "bare: %s; closing\n", e.what());
    c->closeAfter = true;
  }
  if (c->closeAfter && !c->touched) closeConn(c);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, dbPath, templateDir;
  Server s;
  options::Cursor a{argc, argv, usage};
  while (a.next()) {
    if (a.name == "--socket")
      socketPath = a.value();
    else if (a.name == "--db")
      dbPath = a.value();
    else if (a.name == "--template")
      templateDir = a.value();
    else if (a.name == "--no-log")
      s.log = false;
    else
      a.unknown();
  }
  if (socketPath.empty() || dbPath.empty() || templateDir.empty())
    usage("--socket, --db and --template are required");
  s.templateFile = templateDir + "/vote.html";

  // The service's handle, as it opens it: its process-wide settings, its pool, its set-up.
  sql::DB db = sql::open(dbPath + "?_foreign_keys=on");
  s.pool = db.pool.get();
  stamp(s);
  try {
    draw(s);
  } catch (const std::exception& e) {
    die(std::string("draw: ") + e.what());
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) die("socket path too long");
  memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  unlink(socketPath.c_str());
  s.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listener < 0 || bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listener, 4096) != 0)
    die("listen on " + socketPath + ": " + strerror(errno));
  chmod(socketPath.c_str(), 0700);
  s.epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.listener, &lev);
  fprintf(stderr, "bare: serving on %s\n", socketPath.c_str());

  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(s.epoll, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die(std::string("epoll_wait: ") + strerror(errno));
    }
    stamp(s);
    for (int i = 0; i < n; i++) {
      if (events[i].data.ptr == nullptr)
        accept(s);
      else
        onEvent(s, static_cast<Conn*>(events[i].data.ptr), events[i].events);
    }
    flush(s);
  }
}
