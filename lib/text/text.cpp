/*
 * Byte-level scanning and building of text, with no state kept between calls. badEscapeAt and
 * percentDecode both read digits through hexValue, whose -1 marks a non-digit; the first only
 * locates a bad escape, the second builds the result. The two UTF-8 readers share one convention,
 * a length or 0, and quote uses the strict one to decide which high bytes it may copy unescaped.
 */
#include "text/text.h"

#include <cstdio>

namespace text {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t badEscapeAt(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that both lookups stay inside s. In "%2%41" the second digit
    // would be "%", so the result is 0, not 2.
    if (s.size() - i < 3 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return i;
    i += 2;
  }
  return std::string_view::npos;
}

bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  // Decoding never lengthens the text, so one reservation is enough.
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (in.size() - i < 3) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skipping both digits means a decoded byte is not read again: "%2541" gives "%41", not "A".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Needs i < s.size(), since the lead byte is read before any length check. *codePoint is written
// only on success.
size_t utf8Length(std::string_view s, size_t i, uint32_t* codePoint) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  uint32_t cp;
  // The smallest code point that needs n bytes. E0 80 AF decodes to 0x2F, below 0x800, and is
  // refused as overlong.
  uint32_t min;
  if (c < 0x80) {
    if (codePoint) *codePoint = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Six bits per continuation byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (codePoint) *codePoint = cp;
  return n;
}

size_t utf8FormLength(std::string_view s, size_t i, uint32_t* codePoint) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. ASCII is
  // kept apart because 0x7F >> 1 would drop bit 6.
  uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  if (codePoint) *codePoint = cp;
  return n;
}

void appendUtf8(std::string& out, uint32_t cp) {
  // Replaced before the length is chosen, so 0xD800 takes the three-byte branch as EF BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out.append(buf);
    } else if (c >= 0x80) {
      size_t n = utf8Length(s, i);
      if (n == 0) {
        char buf[8];
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out.append(buf);
        // Only one byte is given up, so a valid sequence right after a stray byte is still copied
        // whole.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      // Both branches have already moved i; the shared increment below would skip a byte.
      continue;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace text
