#include "http/wire.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "text/text.h"

namespace http {

using namespace std::literals;

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  return previous.count() ? std::min(previous * 2, milliseconds(1000)) : milliseconds(5);
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

namespace {

// True when cleaning would give the path back unchanged: it starts with "/" and holds no empty,
// "." or ".." segment (a single trailing "/" is kept by cleaning). Most requests are like that,
// and this spares them the segment list.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;  // of the current segment
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view seg = path.substr(start, i - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && !(i == path.size() && i > 1)) return path.size() == 1;
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  bool trailing = !path.empty() && path.back() == '/';
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                strchr("-._~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(text::hexUpper[c >> 4]);
      out.push_back(text::hexUpper[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace http
