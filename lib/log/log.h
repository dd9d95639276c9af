// The process-wide line logger: every line goes to standard error whole, in one write(2).
//
// A line starts with the local date and time ("2026/12/20 06:19:41 "); after logSetPositioned()
// the time is followed by the short file name and line of the logging call ("main.cpp:42: ").
// Values are joined by single spaces; a list of texts prints as "[a b]". Safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <version>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <vector>

// The call site of a logging call. The standard type where the compiler provides it; clang 14
// (used for the fuzz builds) lacks it, and its builtins give the same two facts.
#if defined(__cpp_lib_source_location)
using LogWhere = std::source_location;
#else
struct LogWhere {
  const char* file = "";
  unsigned lineNumber = 0;
  static constexpr LogWhere current(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE()) {
    return LogWhere{file, line};
  }
  constexpr const char* file_name() const { return file; }
  constexpr unsigned line() const { return lineNumber; }
};
#endif

// Appends the plain printed form of one value.
inline void logAppend(std::string& out, std::string_view s) {
  out.append(s);
}
inline void logAppend(std::string& out, const char* s) {
  out.append(s);
}
inline void logAppend(std::string& out, const std::string& s) {
  out.append(s);
}
inline void logAppend(std::string& out, char c) {
  out.push_back(c);
}
inline void logAppend(std::string& out, bool b) {
  out.append(b ? "true" : "false");
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void logAppend(std::string& out, T v) {
  out.append(std::to_string(v));
}
void logAppend(std::string& out, const std::vector<std::string>& list);
void logAppend(std::string& out, const std::exception& e);

// Writes one finished message as a line, with the prefix of the current format.
void logLine(std::string_view message, LogWhere where);

// A line built in place: logStart gives this thread's line block, emptied and holding the
// prefix of the current format for `where`; the caller appends the message and hands the block
// to logFinish, which ends the line and writes it (or gives it to this thread's sink). Nothing
// may log between the two calls. This thread only.
std::string& logStart(LogWhere where);
void logFinish(std::string& line);

void logAppendEscaped(std::string& out, std::string_view value);
// logPrint(logEscaped(path)) appends the escaped value straight into the line: no copy of its own.
struct LogEscaped {
  std::string_view value;
};
inline LogEscaped logEscaped(std::string_view value) {
  return {value};
}
inline void logAppend(std::string& out, LogEscaped v) {
  logAppendEscaped(out, v.value);
}

// A line of escaped values only, as logPrint(logEscaped(a), logEscaped(b)) writes it (a request's
// line): the same text, built in one piece on the stack when it is short and needs no escape.
// This thread only, as logStart.
void logEscapedLine(const LogEscaped* values, size_t count, LogWhere where);

// logPrint(a, b, c): one line of the values joined by spaces, appended straight after the
// prefix (no message of its own to copy). The call site is captured through the defaulted
// source_location, which is why this is a class template with a deduction guide.
template <typename... Args>
struct logPrint {
  logPrint(const Args&... args, LogWhere where = LogWhere::current()) {
    if constexpr (sizeof...(Args) > 0 && (std::same_as<Args, LogEscaped> && ...)) {
      const LogEscaped values[] = {args...};
      logEscapedLine(values, sizeof...(Args), where);
    } else {
      std::string& line = logStart(where);
      bool first = true;
      ((first ? (void)(first = false) : line.push_back(' '), logAppend(line, args)), ...);
      logFinish(line);
    }
  }
};
template <typename... Args>
logPrint(const Args&...) -> logPrint<Args...>;

// Where this thread's lines go instead of standard error while it is installed: put(arg, line)
// gets each finished line, its line break included, and returns false for a line it does not
// take, which is then written as usual. A caller holds lines so, to write several at once
// (logWrite) after it has decided what they precede. Fatal lines never go to a sink.
struct LogSink {
  bool (*put)(void* arg, std::string_view line) = nullptr;
  void* arg = nullptr;
};

// Installs this thread's sink (an empty one removes it) and returns the one it replaces. This
// thread only.
LogSink logSetSink(LogSink sink);

// Writes finished lines (as gathered by a sink) to standard error in one write(2) under the
// logger's lock, so that no other line lands among them. Any thread. Returns once they are
// written.
void logWrite(std::string_view lines);

// Switches every later line to the positioned format. Start-up calls it once, early.
void logSetPositioned();

// Runs before a fatal exit (start-up sets it to close the listener). Set once, main task only.
void logSetFatalHook(void (*hook)());

// Writes the text as a log line, runs the fatal hook and ends the process with status 2.
[[noreturn]] void fatalAt(std::string_view text, LogWhere where);
[[noreturn]] inline void fatal(std::string_view text, LogWhere where = LogWhere::current()) {
  fatalAt(text, where);
}

// An outside value (a method, a path, a visitor's choice, a peer's name) as it is logged, so that
// it can neither break a line in two, nor send a terminal its controls, nor pass for an escape:
// each byte 0x00-0x1F and 0x7F, the backslash, each byte of a C1 control (U+0080-U+009F, C2 80 to
// C2 9F) and each byte that is not part of well-formed UTF-8 becomes "\x" and two upper-case hex
// digits. All other text, letters of any script included, stays as it is.
void logAppendEscaped(std::string& out, std::string_view value);
std::string logEscape(std::string_view value);

// The inverse of logAppendEscaped, for tools that read the log back: each "\x" followed by two
// hex digits becomes that one byte; everything else, a backslash that starts no such escape
// included (the logger never writes one), stays as it is. logUnescape(logEscape(v)) == v for
// every v. Appends to `out`; pure, any thread.
void logAppendUnescaped(std::string& out, std::string_view logged);
std::string logUnescape(std::string_view logged);
