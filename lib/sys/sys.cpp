#include "sys/sys.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sys {

namespace {

// Descriptions start with a capital; only a capital that begins a word of lower-case letters is
// lowered, so that "CPU" and "I/O" keep theirs.
std::string lowerFirst(const char* text) {
  std::string out(text);
  if (out.size() > 1 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

}  // namespace

std::string systemErrorText(int errnoValue) {
  const char* text = strerrordesc_np(errnoValue);  // unlike strerror, no shared buffer
  return text ? lowerFirst(text) : "errno " + std::to_string(errnoValue);
}

std::string signalText(int signalNumber) {
  const char* text = sigdescr_np(signalNumber);
  return text ? lowerFirst(text) : "signal " + std::to_string(signalNumber);
}

void writeAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of a non-empty buffer that writes nothing makes no progress either.
      int err = n < 0 ? errno : EIO;
      throw std::runtime_error("write " + std::string(what) + ": " + systemErrorText(err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
thread_local WaitHook waitHook;
thread_local WaitHook turnHook;
}  // namespace

WaitHook setTurnHook(WaitHook hook) {
  WaitHook previous = turnHook;
  turnHook = hook;
  return previous;
}

void turnPoint() {
  if (turnHook.call) turnHook.call(turnHook.arg);
}

WaitHook setWaitHook(WaitHook hook) {
  WaitHook previous = waitHook;
  waitHook = hook;
  return previous;
}

bool waitHookSet() {
  return waitHook.call != nullptr;
}

void aboutToWait() {
  WaitHook hook = setWaitHook({});
  if (hook.call) hook.call(hook.arg);
}

void startDetached(void* (*entry)(void*), void* arg, size_t stackBytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackBytes != 0) pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int err = pthread_create(&t, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (err) throw std::runtime_error("pthread_create: " + systemErrorText(err));
}

}  // namespace sys
