#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::atomic<bool> positioned{false};
void (*fatalHook)() = nullptr;
std::mutex writeLock;

// "YYYY/MM/DD HH:MM:SS " for the current second, cached per thread: localtime_r is not free.
std::string_view timePrefix() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[32];
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    struct tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = now;
  }
  return text;
}

std::string_view shortName(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void writeAll(std::string_view line) {
  std::lock_guard guard(writeLock);
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logAppend(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
}

void logAppend(std::string& out, const std::exception& e) { out.append(e.what()); }

void logLine(std::string_view message, LogWhere where) {
  std::string line;
  line.reserve(64 + message.size());
  line.append(timePrefix());
  if (positioned.load(std::memory_order_relaxed)) {
    line.append(shortName(where.file_name()));
    line.push_back(':');
    line.append(std::to_string(where.line()));
    line.append(": ");
  }
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  writeAll(line);
}

void logSetPositioned() { positioned.store(true); }

void logSetFatalHook(void (*hook)()) { fatalHook = hook; }

void fatalAt(std::string_view text, LogWhere where) {
  logLine(text, where);
  if (fatalHook) fatalHook();
  _exit(2);
}

std::string logEscape(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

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
