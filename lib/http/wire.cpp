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

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string httpDate(time_t t) {
  struct tm g;
  gmtime_r(&t, &g);
  char text[40];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);  // C locale names
  return text;
}

std::string_view dateLine() {
  thread_local time_t second = -1;
  thread_local char line[64];
  thread_local size_t size = 0;
  time_t now = time(nullptr);
  if (now != second) {
    std::string d = "Date: " + httpDate(now) + "\r\n";
    memcpy(line, d.data(), d.size());
    size = d.size();
    second = now;
  }
  return {line, size};
}

namespace {

bool isWs(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// A byte that no text holds (WHATWG "binary data byte").
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML tag opening: case-insensitive name followed by a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  size_t start = 0;
  while (start < data.size() && isWs(static_cast<unsigned char>(data[start]))) ++start;
  std::string_view rest = data.substr(start);

  static const std::string_view htmlTags[] = {"<!DOCTYPE HTML",
                                              "<HTML",
                                              "<HEAD",
                                              "<SCRIPT",
                                              "<IFRAME",
                                              "<H1",
                                              "<DIV",
                                              "<FONT",
                                              "<TABLE",
                                              "<A",
                                              "<STYLE",
                                              "<TITLE",
                                              "<B",
                                              "<BODY",
                                              "<BR",
                                              "<P",
                                              "<!--"};
  if (!rest.empty() && rest[0] == '<') {  // every markup signature starts so
    for (auto tag : htmlTags)
      if (htmlTag(rest, tag)) return "text/html; charset=utf-8";
    if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  }

  static const Signature exact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"BM"sv, "image/bmp"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"OggS\x00"sv, "application/ogg"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07"sv, "application/x-rar-compressed"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x00"
       "asm"sv,
       "application/wasm"},
  };
  // The first byte rules out nearly every signature before any comparison.
  for (auto& s : exact)
    if (!data.empty() && data[0] == s.prefix[0] && data.substr(0, s.prefix.size()) == s.prefix)
      return s.type;
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP")
    return "image/webp";

  for (unsigned char c : data)
    if (isBinary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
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
