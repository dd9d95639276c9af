// A connection's socket I/O and its close.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "http/gate.h"
#include "http/loop.h"
#include "http/server.h"
#include "sys/sys.h"

namespace http {

void throwErrno(const Conn& c, const char* op, int err) {
  throw std::runtime_error(std::string(op) + " unix " + c.listener->path + "->" + c.peer + ": " +
                           op + ": " + sys::systemErrorText(err));
}

namespace {

// Waits until the socket is ready; only on a worker. The thread's turn (gate.h) is given back
// meanwhile; after a read's wait it is taken again before the bytes are worked on, while what a
// send's wait let through goes on at once (nothing sent is held back for a turn).
void waitFor(int fd, short events) {
  gateBlock();
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  if (events & POLLIN) gateTurn();
}

}  // namespace

// Sends everything, waiting when the socket is full. Throws when the peer is gone.
void sendBlocking(Conn& c, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(c.fd, POLLOUT);
    } else if (n < 0 && errno == EINTR) {
    } else {
      throwErrno(c, "write", n < 0 ? errno : EPIPE);
    }
  }
}

// Sends what the socket takes now; returns how much. Sets *gone when the peer can never take
// the rest (it closed or reset), as opposed to a socket that is only full.
size_t sendSome(int fd, std::string_view bytes, bool* gone) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = socketSend(fd, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
    } else {
      if (gone && n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) *gone = true;
      break;
    }
  }
  return sent;
}

// Reads more bytes into the connection's buffer, waiting for them. False at the end of the
// stream. On a loop, where nothing may wait, the page leaves it first.
bool receiveMore(Conn& c) {
  if (c.eof) return false;
  if (c.ex && c.ex->onLoop) {
    sys::aboutToWait();  // leaveHook, for a page under the stall watch
    if (c.ex->onLoop) throw std::logic_error("http: a read would wait on an event loop");
  }
  c.in.reserveTail(readChunk);
  for (;;) {
    ssize_t n = ::recv(c.fd, c.in.data + c.in.size, c.in.cap - c.in.size, 0);
    if (n > 0) {
      c.in.size += static_cast<uint32_t>(n);
      return true;
    }
    if (n == 0) {
      c.eof = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(c.fd, POLLIN);
      continue;
    }
    throwErrno(c, "read", errno);
  }
}

void watchConn(Conn* c, Watch op, bool wantOut) {
  Loop* loop = c->loop;  // c may be another thread's once watched
  watch(*loop, c->fd, c, c->handoff, op, wantOut);
}

Desk* makeDesk() {
  for (;;) {
    Desk* d = new (std::nothrow) Desk;
    if (d) d->block = static_cast<char*>(malloc(readChunk));
    if (d && d->block) return d;
    delete d;
    usleep(1000);
  }
}

namespace {

// Closes the socket `how`; the record is the caller's to free.
void closeSocket(Conn* c, Closing how) {
  // The socket leaves the loop's set before it is closed: a close alone keeps the registration
  // while anything else still holds the socket, and a later event would bring back a freed
  // connection. (A worker's socket is in no set: harmless.)
  unwatch(*c->loop, c->fd);
  if (how == Closing::linger) {
    lingerClose(stateOf(*c->loop).server->lingerer, c->fd);
  } else {
    ::close(c->fd);
  }
  c->in.release();
}

}  // namespace

void closeConn(Conn* c, Closing how) {
  closeSocket(c, how);
  delete c;
}

void closeOnLoop(Conn* c, Closing how) {
  closeSocket(c, how);
  // Events of the batch being served may still name it: they find it dead, not freed.
  c->dead = true;
  stateOf(*c->loop).closed.push_back(c);
}

}  // namespace http
