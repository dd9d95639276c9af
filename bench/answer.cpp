#include "answer.h"

#include <algorithm>
#include <cstring>

namespace answer {

namespace {

// The reader keeps its own small text routines (case-blind names, trimming, hex digits) rather
// than the server's: it checks the server's answers, so a fault in those must not hide in the
// checker as well.

// A head longer than this is taken as garbage rather than waited for.
constexpr size_t maxHead = 256 * 1024;
constexpr size_t maxLine = 4096;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Phase fail(Reader& r, std::string_view why) {
  r.why = why;
  return r.phase = Phase::bad;
}

// Calls `each` with every comma-separated token of a field value, trimmed.
template <typename F>
void eachToken(std::string_view value, F each) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = trim(value.substr(0, comma));
    if (!token.empty()) each(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Reads the status line and fields of a complete head (without its blank line) and chooses the
// body's framing.
void readHead(Reader& r, std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  // "HTTP/1.x SSS reason"; the reason may be empty, and so may the space before it.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !isDigit(line[7]) || line[8] != ' ' ||
      !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' '))
    return (void)fail(r, "malformed status line");
  r.minor = line[7] - '0';
  r.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');

  bool haveLength = false, chunked = false, otherCoding = false, close = false, keep = false;
  uint64_t length = 0;
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return (void)fail(r, "malformed field");
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos)
      return (void)fail(r, "malformed field");
    std::string_view value = trim(line.substr(colon + 1));
    if (sameText(name, "content-length")) {
      if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), isDigit))
        return (void)fail(r, "malformed Content-Length");
      uint64_t n = 0;
      for (char c : value) n = n * 10 + uint64_t(c - '0');
      if (haveLength && n != length) return (void)fail(r, "differing Content-Length");
      haveLength = true;
      length = n;
    } else if (sameText(name, "transfer-encoding")) {
      eachToken(value, [&](std::string_view t) {
        chunked = sameText(t, "chunked");
        otherCoding = otherCoding || !chunked;
      });
    } else if (sameText(name, "connection")) {
      eachToken(value, [&](std::string_view t) {
        close = close || sameText(t, "close");
        keep = keep || sameText(t, "keep-alive");
      });
    }
  }

  r.keepAlive = !close && (r.minor >= 1 || keep);
  if ((r.status >= 100 && r.status < 200 && r.status != 101) && !r.headRequest) {
    // An interim answer: the real one follows.
    r.phase = Phase::head;
    r.scanned = 0;
    return;
  }
  if (r.headRequest || r.status < 200 || r.status == 204 || r.status == 304) {
    r.phase = Phase::done;
  } else if (r.minor >= 1 && (chunked || otherCoding)) {
    // A coding other than a final "chunked" leaves only the close to end the body.
    r.phase = chunked ? Phase::chunkSize : Phase::toClose;
    if (!chunked) r.keepAlive = false;
  } else if (haveLength) {
    r.remaining = length;
    r.phase = length == 0 ? Phase::done : Phase::fixed;
  } else {
    r.phase = Phase::toClose;
    r.keepAlive = false;
  }
}

// Counts the bytes of data[pos, size) that the current body length still covers; true when that
// length is used up.
bool takeBody(Reader& r, size_t& pos, size_t size) {
  uint64_t take = std::min<uint64_t>(r.remaining, size - pos);
  pos += take;
  r.bodyBytes += take;
  r.remaining -= take;
  return r.remaining == 0;
}

// Finds the CRLF that ends a line starting at data; npos when it has not arrived yet.
size_t lineEnd(const char* data, size_t size) {
  const void* lf = memchr(data, '\n', size);
  if (!lf) return std::string_view::npos;
  size_t at = size_t(static_cast<const char*>(lf) - data);
  return at;
}

}  // namespace

void reset(Reader& r, bool headRequest) {
  r = Reader{};
  r.headRequest = headRequest;
}

size_t feed(Reader& r, const char* data, size_t size) {
  size_t pos = 0;
  while (pos < size || r.phase == Phase::head) {
    switch (r.phase) {
      case Phase::head: {
        if (pos == size) return pos;
        std::string_view rest(data + pos, size - pos);
        size_t from = r.scanned > 3 ? r.scanned - 3 : 0;
        size_t end = rest.find("\r\n\r\n", from);
        if (end == std::string_view::npos) {
          r.scanned = rest.size();
          if (rest.size() > maxHead) fail(r, "head too long");
          return pos;
        }
        readHead(r, rest.substr(0, end));
        pos += end + 4;
        if (r.phase == Phase::bad) return pos;
        break;
      }
      case Phase::fixed:
        if (takeBody(r, pos, size)) r.phase = Phase::done;
        break;
      case Phase::chunkSize: {
        size_t lf = lineEnd(data + pos, size - pos);
        if (lf == std::string_view::npos) {
          if (size - pos > maxLine) fail(r, "chunk size line too long");
          return pos;
        }
        std::string_view line(data + pos, lf);
        if (line.empty() || line.back() != '\r') return fail(r, "malformed chunk size"), pos;
        line.remove_suffix(1);
        line = line.substr(0, line.find(';'));
        line = trim(line);
        if (line.empty() || line.size() > 15) return fail(r, "malformed chunk size"), pos;
        uint64_t n = 0;
        for (char c : line) {
          int d = isDigit(c)                           ? c - '0'
                  : lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10
                                                       : -1;
          if (d < 0) return fail(r, "malformed chunk size"), pos;
          n = n * 16 + uint64_t(d);
        }
        pos += lf + 1;
        r.remaining = n;
        r.phase = n == 0 ? Phase::trailer : Phase::chunkData;
        break;
      }
      case Phase::chunkData:
        if (takeBody(r, pos, size)) r.phase = Phase::chunkEnd;
        break;
      case Phase::chunkEnd: {
        if (size - pos < 2) return pos;
        if (data[pos] != '\r' || data[pos + 1] != '\n')
          return fail(r, "chunk not ended by CRLF"), pos;
        pos += 2;
        r.phase = Phase::chunkSize;
        break;
      }
      case Phase::trailer: {
        size_t lf = lineEnd(data + pos, size - pos);
        if (lf == std::string_view::npos) {
          if (size - pos > maxLine) fail(r, "trailer line too long");
          return pos;
        }
        if (lf == 0 || data[pos + lf - 1] != '\r') return fail(r, "malformed trailer"), pos;
        pos += lf + 1;
        if (lf == 1) r.phase = Phase::done;
        break;
      }
      case Phase::toClose:
        r.bodyBytes += size - pos;
        return size;
      case Phase::done:
      case Phase::bad:
        return pos;
    }
  }
  return pos;
}

bool endOfStream(Reader& r) {
  if (r.phase == Phase::toClose) {
    r.phase = Phase::done;
    return true;
  }
  return r.phase == Phase::done;
}

}  // namespace answer
