#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "sys/sys.h"
#include "text/text.h"

namespace {

std::atomic<bool> positioned{false};
void (*fatalHook)() = nullptr;
std::mutex writeLock;
thread_local LogSink sink;  // this thread's, while installed

// "YYYY/MM/DD HH:MM:SS " for the current second, cached per thread: localtime_r is not free.
std::string_view timePrefix() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local size_t size = 0;
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    struct tm local;
    localtime_r(&now, &local);
    size = strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = now;
  }
  return {text, size};
}

std::string_view shortName(const char* path) {
  // A call site's file name is one constant text, so the last one looked up is kept.
  thread_local const char* lastPath = nullptr;
  thread_local std::string_view lastName;
  if (path == lastPath) return lastName;
  std::string_view p(path);
  auto slash = p.rfind('/');
  lastName = slash == std::string_view::npos ? p : p.substr(slash + 1);
  lastPath = path;
  return lastName;
}

void writeLocked(std::string_view line) {
  try {
    sys::writeAll(STDERR_FILENO, line, "stderr");
  } catch (const std::exception&) {
    // Nowhere left to report a failing standard error.
  }
}

void writeAll(std::string_view line) {
  if (line.empty()) return;
  std::lock_guard guard(writeLock);
  writeLocked(line);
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

void logAppend(std::string& out, const std::exception& e) {
  out.append(e.what());
}

namespace {

// A line is built in a block that the thread keeps, so that a request's line costs no heap
// allocation; a block grown by a long entry (a failure with its stack trace) is given back.
thread_local std::string lineBlock;

// "file.cpp:42: " for the call site, kept for the thread's last one: a loop logs the same few
// lines. Empty when the name is too long to keep (no file name is so long, yet a #line may be).
std::string_view keptPosition(LogWhere where) {
  thread_local const char* lastFile = nullptr;
  thread_local unsigned lastLine = 0;
  thread_local char position[320];
  thread_local size_t positionSize = 0;
  if (where.file_name() != lastFile || where.line() != lastLine) {
    std::string_view name = shortName(where.file_name());
    if (name.size() > sizeof position - 16) return {};
    memcpy(position, name.data(), name.size());
    char* p = position + name.size();
    *p++ = ':';
    p = std::to_chars(p, position + sizeof position - 2, where.line()).ptr;
    *p++ = ':';
    *p++ = ' ';
    positionSize = static_cast<size_t>(p - position);
    lastFile = where.file_name();
    lastLine = where.line();
  }
  return {position, positionSize};
}

void appendPrefix(std::string& line, LogWhere where) {
  line.append(timePrefix());
  if (!positioned.load(std::memory_order_relaxed)) return;
  std::string_view position = keptPosition(where);
  if (!position.empty()) {
    line.append(position);
    return;
  }
  line.append(shortName(where.file_name()));
  char number[16];
  number[0] = ':';
  char* end = std::to_chars(number + 1, number + sizeof number - 2, where.line()).ptr;
  *end++ = ':';
  *end++ = ' ';
  line.append(number, static_cast<size_t>(end - number));
}

void putLine(std::string_view line) {
  if (!sink.put || !sink.put(sink.arg, line)) writeAll(line);
}

}  // namespace

std::string& logStart(LogWhere where) {
  std::string& line = lineBlock;
  line.clear();
  appendPrefix(line, where);
  return line;
}

void logFinish(std::string& line) {
  if (line.back() != '\n') line.push_back('\n');
  putLine(line);
  if (line.capacity() > 4096) std::string().swap(line);
}

void logLine(std::string_view message, LogWhere where) {
  std::string& line = logStart(where);
  line.append(message);
  logFinish(line);
}

LogSink logSetSink(LogSink to) {
  LogSink previous = sink;
  sink = to;
  return previous;
}

void logWrite(std::string_view lines) {
  writeAll(lines);
}

void logSetPositioned() {
  positioned.store(true);
}

void logSetFatalHook(void (*hook)()) {
  fatalHook = hook;
}

void fatalAt(std::string_view text, LogWhere where) {
  sink = {};  // the process ends: nothing held would ever be written
  logLine(text, where);
  if (fatalHook) fatalHook();
  _exit(2);
}

namespace {

// Whether a byte below 0x80 goes to the log as it is.
constexpr bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '\\';
}

struct PlainBytes {
  bool plain[256] = {};
};

constexpr PlainBytes makePlainBytes() {
  PlainBytes t;
  for (int c = 0; c < 256; ++c) t.plain[c] = plainAscii(static_cast<unsigned char>(c));
  return t;
}

constexpr PlainBytes plainBytes = makePlainBytes();

void appendHex(std::string& out, unsigned char c) {
  const char escaped[4] = {'\\', 'x', text::hexUpper[c >> 4], text::hexUpper[c & 15]};
  out.append(escaped, 4);
}

}  // namespace

void logAppendEscaped(std::string& out, std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    // Runs that need no escape, nearly every value whole, are appended in one piece.
    size_t run = i;
    while (run < value.size() && plainBytes.plain[static_cast<unsigned char>(value[run])]) ++run;
    out.append(value.data() + i, run - i);
    i = run;
    if (i == value.size()) return;
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      appendHex(out, c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = text::utf8Length(value, i, &cp);
    if (n == 0) {
      appendHex(out, c);  // not part of a well-formed sequence: this byte alone
      ++i;
    } else if (cp < 0xA0) {
      for (size_t k = 0; k < n; ++k) appendHex(out, static_cast<unsigned char>(value[i + k]));
      i += n;
    } else {
      out.append(value.data() + i, n);
      i += n;
    }
  }
}

void logEscapedLine(const LogEscaped* values, size_t count, LogWhere where) {
  char text[512];
  std::string_view time = timePrefix();
  std::string_view position;
  bool fits = true;
  if (positioned.load(std::memory_order_relaxed)) {
    position = keptPosition(where);
    fits = !position.empty();  // else the long way, below
  }
  size_t size = time.size() + position.size() + count;  // the spaces and the line break
  for (size_t i = 0; i < count && fits; ++i) {
    size += values[i].value.size();
    fits = size <= sizeof text;
  }
  if (fits) {
    char* p = text;
    memcpy(p, time.data(), time.size());
    p += time.size();
    if (!position.empty()) {  // unpositioned: an empty view, whose data may be null
      memcpy(p, position.data(), position.size());
      p += position.size();
    }
    for (size_t i = 0; i < count; ++i) {
      if (i) *p++ = ' ';
      for (char c : values[i].value) {
        if (!plainBytes.plain[static_cast<unsigned char>(c)]) goto escaping;
        *p++ = c;
      }
    }
    *p++ = '\n';
    putLine({text, static_cast<size_t>(p - text)});
    return;
  }
escaping:
  std::string& line = logStart(where);
  for (size_t i = 0; i < count; ++i) {
    if (i) line.push_back(' ');
    logAppendEscaped(line, values[i].value);
  }
  logFinish(line);
}

std::string logEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  logAppendEscaped(out, value);
  return out;
}

void logAppendUnescaped(std::string& out, std::string_view logged) {
  while (!logged.empty()) {
    size_t slash = logged.find('\\');
    if (slash == std::string_view::npos) break;
    out.append(logged.data(), slash);
    logged.remove_prefix(slash);
    int high = logged.size() >= 4 && logged[1] == 'x' ? text::hexValue(logged[2]) : -1;
    int low = high >= 0 ? text::hexValue(logged[3]) : -1;
    if (low < 0) {
      out.push_back('\\');
      logged.remove_prefix(1);
      continue;
    }
    out.push_back(static_cast<char>(high << 4 | low));
    logged.remove_prefix(4);
  }
  out.append(logged);
}

std::string logUnescape(std::string_view logged) {
  std::string out;
  out.reserve(logged.size());
  logAppendUnescaped(out, logged);
  return out;
}
