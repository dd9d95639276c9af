// Printed forms of values, the printf formatter and the escapers.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "text/text.h"
#include "tmpl/print.h"
#include "tmpl/value.h"

namespace tmpl {
namespace {

// The code point at s[i] and its length; -1 and 1 for a byte that is not valid UTF-8.
int32_t decode(std::string_view s, size_t i, size_t& len) {
  uint32_t cp;
  len = text::utf8Length(s, i, &cp);
  // Invalid input still gets length 1, so a caller that adds len to its index keeps moving and its
  // loop ends.
  if (len == 0) {
    len = 1;
    return -1;
  }
  return static_cast<int32_t>(cp);
}

// The first `precision` characters of a text (all of it for a negative precision), as printf's
// precision counts them for texts.
std::string_view firstChars(std::string_view text, int precision) {
  if (precision < 0) return text;
  size_t i = 0;
  // An invalid byte counts as one character here, since decode gives it length 1. With precision
  // 2, "aéb" is cut at i = 3, after the one byte of "a" and the two of "é", so a character is not
  // split.
  for (int n = 0; i < text.size() && n < precision; ++n) {
    size_t len;
    decode(text, i, len);
    i += len;
  }
  return text.substr(0, i);
}

void appendHex(std::string& out, uint64_t v, int digits, bool upper = false) {
  const char* d = upper ? text::hexUpper : text::hexLower;
  for (int i = digits - 1; i >= 0; --i) out.push_back(d[(v >> (4 * i)) & 15]);
}

// One escaped code point inside quotes.
void appendEscaped(std::string& out, int32_t cp, char quote, unsigned char byte) {
  // The named escapes come first because the control characters among them would otherwise match
  // the cp < 0x20 branch below, and a newline would read \x0a instead of \n.
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Only the quote that surrounds the text is escaped: an apostrophe inside double quotes stays
  // bare.
  if (cp == quote) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (cp < 0) {
    // A negative cp carries no character, so the raw byte is shown instead: 0xFF becomes \xff.
    out += "\\x";
    appendHex(out, byte, 2);
  } else if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    appendHex(out, uint64_t(cp), 2);
  } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
    // These characters have no visible form of their own. They all lie below 0x10000, so four
    // digits hold them.
    out += "\\u";
    appendHex(out, uint64_t(cp), 4);
  } else {
    text::appendUtf8(out, uint32_t(cp));
  }
}

void appendDouble(std::string& out, double d, char format, int precision) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];
  std::to_chars_result r;
  if (format == 'v') {
    r = std::to_chars(buf, buf + sizeof buf, d);
  } else {
    std::chars_format f = format == 'f'   ? std::chars_format::fixed
                          : format == 'e' ? std::chars_format::scientific
                                          : std::chars_format::general;
    r = precision < 0 ? std::to_chars(buf, buf + sizeof buf, d, f)
                      : std::to_chars(buf, buf + sizeof buf, d, f, precision);
  }
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

bool isText(const Value& v) {
  return std::holds_alternative<std::string>(v.v);
}

// The settings between "%" and the verb. A width or precision of -1 means that none was given;
// precision 0 is a real setting and differs from it.
struct Flags {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, precision = -1;
};

// Brings s up to the width and appends it; a longer s is not cut. `number` tells whether the zero
// flag may fill with zeros, since other values take spaces even when it is set.
void pad(std::string& out, std::string_view s, const Flags& sp, bool number) {
  size_t runes = 0;
  // Bytes of the form 10xxxxxx continue a character, so counting the others counts characters: "é"
  // has two bytes but takes one place of the width.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  size_t fill = sp.width > 0 && size_t(sp.width) > runes ? size_t(sp.width) - runes : 0;
  // Minus is tested before zero, so "%-05d" fills with spaces on the right and does not append
  // zeros that would change the number.
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && number && fill) {
    // The zeros go between the sign and the digits: "-42" at width 6 has a fill of 3 and becomes
    // "-00042".
    size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
    out += s.substr(0, sign);
    out.append(fill, '0');
    out += s.substr(sign);
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

// A verb that does not suit the value leaves a marker in the output instead of an exception: the
// text abc under "%d" gives %!d(string=abc). The value is printed with the verb 'v', which every
// kind accepts, so printing it cannot lead back here.
void badVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  if (std::holds_alternative<Nil>(v.v)) {
    out += "<nil>";
  } else {
    out += typeName(v);
    out.push_back('=');
    appendPrinted(out, v);
  }
  out.push_back(')');
}

void formatInt(std::string& out, const Flags& sp, char verb, int64_t i) {
  std::string s;
  if (verb == 'c') {
    text::appendUtf8(s, uint32_t(i));
    pad(out, s, sp, false);
    return;
  }
  if (verb == 'q') {
    s.push_back('\'');
    // Numbers that are no code point, meaning negative ones, those above 0x10FFFF and the
    // surrogates D800 to DFFF, are quoted as U+FFFD. The code point passed is therefore never
    // negative, and the byte argument 0 goes unread.
    appendEscaped(s, i >= 0 && i <= 0x10FFFF && !(i >= 0xD800 && i < 0xE000) ? int32_t(i) : 0xFFFD,
                  '\'', 0);
    s.push_back('\'');
    pad(out, s, sp, false);
    return;
  }
  if (verb == 'U') {
    s += "U+";
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, uint64_t(i), 16);
    std::string hex(buf, r.ptr);
    for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    // At least four digits are shown, so 65 gives U+0041. Longer numbers keep all of theirs.
    if (hex.size() < 4) s.append(4 - hex.size(), '0');
    s += hex;
    pad(out, s, sp, false);
    return;
  }
  int base = verb == 'b'                  ? 2
             : verb == 'o' || verb == 'O' ? 8
             : verb == 'x' || verb == 'X' ? 16
                                          : 10;
  // The negation is done unsigned because -i would overflow for INT64_MIN; this way its magnitude
  // comes out as 2^63.
  uint64_t mag = i < 0 ? 0 - uint64_t(i) : uint64_t(i);
  // Base 2 needs the most room, up to 64 digits.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (verb == 'X')
    for (char& c : digits) c = char(std::toupper(static_cast<unsigned char>(c)));
  // For integers the precision is the least number of digits. The sign is added later and does not
  // count: "%.5d" of -42 gives -00042.
  if (sp.precision >= 0 && digits.size() < size_t(sp.precision))
    digits.insert(0, size_t(sp.precision) - digits.size(), '0');
  // As in C's printf, the value zero with precision zero has no digits at all. The sign, prefix
  // and width below still apply.
  if (sp.precision == 0 && mag == 0) digits.clear();
  if (i < 0)
    s.push_back('-');
  else if (sp.plus)
    s.push_back('+');
  else if (sp.space)
    s.push_back(' ');
  if (verb == 'O') s += "0o";
  // The octal prefix is left out when the digits already start with 0, as they do after precision
  // padding. If the digits were cleared above, digits[0] reads the string's terminating null, so
  // "%#.0o" of 0 still gives 0.
  if (sp.sharp)
    s += verb == 'x'                       ? "0x"
         : verb == 'X'                     ? "0X"
         : verb == 'o' && digits[0] != '0' ? "0"
         : verb == 'b'                     ? "0b"
                                           : "";
  s += digits;
  Flags p = sp;
  // A precision already fixes the digit count, so the rest of the width is filled with spaces:
  // "%08.3d" of 5 gives five spaces and then 005.
  if (sp.precision >= 0) p.zero = false;
  pad(out, s, p, true);
}

// Declared ahead because formatComposite and formatOne call each other, one round for each level
// of nesting in the value.
void formatOne(std::string& out, const Flags& sp, char verb, const Value& v);

// Flags and verb are handed down to the elements, so the width applies to each of them and not to
// the whole: "%3d" of the list 1, 2 gives [  1   2]. A wrong verb likewise leaves a marker per
// element, and an empty list prints [] under any verb.
void formatComposite(std::string& out, const Flags& sp, char verb, const Value& v) {
  if (auto* l = std::get_if<std::shared_ptr<const List>>(&v.v)) {
    out.push_back('[');
    for (size_t i = 0; i < (*l)->size(); ++i) {
      if (i) out.push_back(' ');
      formatOne(out, sp, verb, (**l)[i]);
    }
    out.push_back(']');
  } else if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v.v)) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : **m) {
      if (!first) out.push_back(' ');
      first = false;
      // Keys go through the same verb as the values, so "%d" on a map from a to 1 gives
      // map[%!d(string=a):1].
      formatOne(out, sp, verb, Value{k});
      out.push_back(':');
      formatOne(out, sp, verb, e);
    }
    out.push_back(']');
  } else {
    // Callers must have checked that v is a list, map or record: for any other kind std::get
    // throws here.
    const Record& r = *std::get<std::shared_ptr<const Record>>(v.v);
    out.push_back('{');
    for (size_t i = 0; i < r.fields.size(); ++i) {
      if (i) out.push_back(' ');
      // The flags travel down with the elements, so "%+v" also names the fields of records nested
      // in this one.
      if (sp.plus && verb == 'v') {
        out += r.fields[i].first;
        out.push_back(':');
      }
      formatOne(out, sp, verb, r.fields[i].second);
    }
    out.push_back('}');
  }
}

void formatOne(std::string& out, const Flags& sp, char verb, const Value& v) {
  std::string s;
  // The index constants have to match the order of the alternatives in Value. If they drift apart,
  // the std::get calls in the cases throw std::bad_variant_access.
  switch (v.v.index()) {
    case nilIndex:
      if (verb != 'v') return badVerb(out, verb, v);
      return pad(out, "<nil>", sp, false);
    case boolIndex: {
      if (verb != 'v' && verb != 't') return badVerb(out, verb, v);
      return pad(out, std::get<bool>(v.v) ? "true" : "false", sp, false);
    }
    case intIndex: {
      if (std::string_view("vdbcoOqxXU").find(verb) == std::string_view::npos)
        return badVerb(out, verb, v);
      // "%+v" names record fields; on an integer it adds no sign
      return formatInt(
          out,
          verb == 'v' ? Flags{sp.minus, false, sp.space, sp.zero, false, sp.width, sp.precision}
                      : sp,
          verb == 'v' ? 'd' : verb, std::get<int64_t>(v.v));
    }
    case floatIndex: {
      double d = std::get<double>(v.v);
      char f;
      switch (verb) {
        case 'v':
          // Without a precision 'v' gives the shortest exact form; with one it counts significant
          // digits, so "%.3v" of 3.14159 gives 3.14.
          f = sp.precision < 0 ? 'v' : 'g';
          break;
        case 'g':
        case 'G':
          f = sp.precision < 0 ? 'v' : 'g';
          break;
        case 'e':
        case 'E':
          f = 'e';
          break;
        case 'f':
        case 'F':
          f = 'f';
          break;
        default:
          return badVerb(out, verb, v);
      }
      // The verbs e and f fall back to six decimals as in C, so "%f" of 1.5 gives 1.500000; the
      // others fall back to the shortest form.
      int precision = sp.precision >= 0 ? sp.precision : (f == 'e' || f == 'f') ? 6 : -1;
      // signbit is used rather than d < 0 because -0.0 prints a minus of its own and must not get
      // a plus before it. A NaN prints without a sign whatever its sign bit says, so it takes the
      // prefix.
      if (!std::signbit(d) || std::isnan(d)) {
        if (sp.plus && verb != 'v')
          s.push_back('+');
        else if (sp.space)
          s.push_back(' ');
      }
      // appendDouble writes +Inf with its sign, so a prefix set above would double it.
      if (std::isinf(d) && !s.empty()) s.clear();
      appendDouble(s, d, f, precision);
      // The one lower-case e that can occur is the exponent's, since NaN and Inf contain none.
      if (verb == 'E' || verb == 'G')
        for (char& c : s) c = c == 'e' ? 'E' : c;
      // NaN and the infinities are not padded as numbers, so the zero flag fills them with spaces.
      return pad(out, s, sp, std::isfinite(d));
    }
    case textIndex: {
      const std::string& t = std::get<std::string>(v.v);
      if (verb == 's' || verb == 'v') {
        std::string_view view = firstChars(t, sp.precision);
        return pad(out, view, sp, false);
      }
      if (verb == 'q') {
        // The text is cut before it is quoted, so quotes and escapes do not count towards the
        // precision: "%.2q" of abc gives "ab".
        std::string_view view = firstChars(t, sp.precision);
        appendQuoted(s, view);
        return pad(out, s, sp, false);
      }
      if (verb == 'x' || verb == 'X') {
        // Works on bytes, two digits each, so "é" gives c3a9.
        for (unsigned char c : t) appendHex(s, c, 2, verb == 'X');
        return pad(out, s, sp, false);
      }
      return badVerb(out, verb, v);
    }
    case listIndex:
    case mapIndex:
    case recordIndex:
      // The verb is not checked here; each element checks it for its own kind.
      return formatComposite(out, sp, verb, v);
    default:  // functionIndex
      if (verb != 'v') return badVerb(out, verb, v);
      return pad(out, "<func>", sp, false);
  }
}

// "html" is the template language's own escaping, fixed by the language: the five characters
// that matter in text and attribute values become references and NUL becomes U+FFFD, and it
// stops at the execution's memory budget. The server's escaper for its own pages (lib/http)
// answers to the server's wire format instead: it leaves NUL as it is and has no budget. Either
// may change only with the contract it serves, so they are kept apart.

// Which bytes each escaper copies as they are, one table lookup per byte.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet byteSet(bool (*member)(unsigned char)) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) set[c] = member(static_cast<unsigned char>(c));
  return set;
}
// Bytes from 0x80 up pass, so multi-byte characters are copied without being decoded. NUL fails,
// which is what stops the run and lets appendHtml replace it.
constexpr ByteSet htmlSafeBytes = byteSet([](unsigned char c) {
  return c != '"' && c != '\'' && c != '&' && c != '<' && c != '>' && c != '\0';
});
// Printable ASCII that a JavaScript string and an HTML script element both take as it is.
constexpr ByteSet jsSafeBytes = byteSet([](unsigned char c) {
  // Bytes from 0x80 up fail as well, so appendJs gets to decode each multi-byte character and can
  // pick out U+2028 and U+2029.
  return c >= 0x20 && c < 0x7F && c != '\\' && c != '\'' && c != '"' && c != '<' && c != '>' &&
         c != '&' && c != '=' && c != '`';
});
constexpr ByteSet urlSafeBytes = byteSet([](unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
});

// The escapers copy the runs of bytes that need no escape whole: this one copies the run from
// text[from] that `safe` passes and gives where it stops, at the first byte to escape or at the
// end. Output only grows, so checking `limit` after the run,
// against the size before its last byte, fails exactly when a check before each byte would.
size_t copySafeRun(std::string& out, std::string_view text, size_t from, size_t limit,
                   const ByteSet& safe) {
  size_t end = from;
  while (end < text.size() && safe[static_cast<unsigned char>(text[end])]) ++end;
  // An empty run must return before the size test, because out.size() - 1 wraps round to a huge
  // number when out is empty.
  if (end == from) return end;
  out.append(text.substr(from, end - from));
  // With limit 10 and 8 bytes in out, a run of 3 ends at size 11 and passes, since its last byte
  // was added at size 10. A run of 4 ends at 12 and throws. The limit covers all of out, including
  // what it held before the call.
  if (out.size() - 1 > limit) throw TooLarge{};
  return end;
}

}  // namespace

void appendPrinted(std::string& out, const Value& v) {
  switch (v.v.index()) {
    case nilIndex:
      out += "<nil>";
      return;
    case boolIndex:
      out += std::get<bool>(v.v) ? "true" : "false";
      return;
    case intIndex: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v.v));
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case floatIndex:
      appendDouble(out, std::get<double>(v.v), 'v', -1);
      return;
    case textIndex:
      out += std::get<std::string>(v.v);
      return;
    case listIndex:
    case mapIndex:
    case recordIndex:
      formatComposite(out, Flags{}, 'v', v);
      return;
    default:  // functionIndex
      out += "<func>";
      return;
  }
}

// Neighbours are separated by a space when neither is a text, as in "1 2" but "a1".
void appendSprint(std::string& out, const Value* const* args, size_t count, size_t limit) {
  for (size_t i = 0; i < count; ++i) {
    // Both neighbours are looked at, so a single text removes the space on either side of it: 1,
    // "a", 2 gives 1a2.
    if (i && !isText(*args[i - 1]) && !isText(*args[i])) out.push_back(' ');
    appendPrinted(out, *args[i]);
    if (out.size() > limit) throw TooLarge{};
  }
}

void appendPrintf(std::string& out, std::string_view f, const Value* const* args, size_t count,
                  size_t limit) {
  // The commonest call, one integer or text put into a sentence ("rated %d"), written without
  // walking the flags and widths: one "%d", "%s" or "%v" and no other "%" in the format.
  if (count == 1) {
    const size_t pct = f.find('%');
    if (pct != std::string_view::npos && pct + 1 < f.size() &&
        f.find('%', pct + 2) == std::string_view::npos) {
      const char verb = f[pct + 1];
      const Value& v = *args[0];
      const bool asInt = (verb == 'd' || verb == 'v') && v.v.index() == intIndex;
      const bool asText = (verb == 's' || verb == 'v') && v.v.index() == textIndex;
      if (asInt || asText) {
        out.append(f.data(), pct);
        if (asInt) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v.v));
          out.append(buf, static_cast<size_t>(r.ptr - buf));
        } else {
          out += std::get<std::string>(v.v);
        }
        out.append(f.data() + pct + 2, f.size() - pct - 2);
        if (out.size() > limit) throw TooLarge{};
        return;
      }
    }
  }
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    if (out.size() > limit) throw TooLarge{};
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    Flags sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        sp.minus = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else if (c == '#')
        sp.sharp = true;
      else
        break;
    }
    // Digits, or "*" for the next argument. Beyond maxFormatWidth the number writes a marker
    // and counts as absent: a slip such as "%999999999d" must not ask for a gigabyte.
    auto number = [&](int& into, bool isWidth) {
      const char* bad = isWidth ? "%!(BADWIDTH)" : "%!(BADPREC)";
      int64_t n = -1;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next >= count || !std::holds_alternative<int64_t>(args[next]->v)) {
          if (next < count) ++next;
          out += bad;
          into = -1;
          return;
        }
        n = std::get<int64_t>(args[next++]->v);
        if (n < 0 && !isWidth) {  // a negative precision is none
          into = -1;
          return;
        }
        if (n < 0) {
          sp.minus = true;
          n = n == INT64_MIN ? INT64_MAX : -n;
        }
      } else {
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          n = (n < 0 ? 0 : n) * 10 + (f[i++] - '0');
          if (n > maxFormatWidth) n = int64_t(maxFormatWidth) + 1;
        }
        if (n < 0) return;  // no digits: unchanged
      }
      if (n > maxFormatWidth) {
        out += bad;
        into = -1;
        return;
      }
      into = int(n);
    };
    number(sp.width, true);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.precision = 0;  // "%.f": a dot without digits is precision zero
      number(sp.precision, false);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t len;
    int32_t cp = decode(f, i, len);
    i += len;
    if (cp == '%') {
      out.push_back('%');
      continue;
    }
    char verb = cp > 0 && cp < 0x80 ? char(cp) : '?';
    // The common verbs with nothing between "%" and them, written without formatOne's pieces:
    // "%d" or "%v" of an integer, "%s" or "%v" of a text.
    if (i == pct + 2 && next < count) {
      const Value& v = *args[next];
      if ((verb == 'd' || verb == 'v') && v.v.index() == intIndex) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v.v));
        out.append(buf, static_cast<size_t>(r.ptr - buf));
        ++next;
        continue;
      }
      if ((verb == 's' || verb == 'v') && v.v.index() == textIndex) {
        out += std::get<std::string>(v.v);
        ++next;
        continue;
      }
    }
    if (next >= count) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    formatOne(out, sp, verb, *args[next++]);
  }
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      out += typeName(*args[k]);
      out.push_back('=');
      appendPrinted(out, *args[k]);
    }
    out.push_back(')');
  }
  if (out.size() > limit) throw TooLarge{};
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    size_t len;
    int32_t cp = decode(text, i, len);
    // The raw byte matters just when cp is -1; otherwise appendEscaped works from cp.
    appendEscaped(out, cp, '"', static_cast<unsigned char>(text[i]));
    i += len;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string s;
  appendQuoted(s, text);
  return s;
}

void appendHtml(std::string& out, std::string_view text, size_t limit) {
  // At the top of each round the run before text[i] is already copied and text[i] is a byte to
  // replace, so i + 1 steps over it. Going by single bytes works because the replaced ones are
  // ASCII, which never occurs inside a multi-byte character. "Kiwi & co" gives Kiwi &amp; co.
  for (size_t i = copySafeRun(out, text, 0, limit, htmlSafeBytes); i < text.size();
       i = copySafeRun(out, text, i + 1, limit, htmlSafeBytes)) {
    if (out.size() > limit) throw TooLarge{};
    // The cases must cover what htmlSafeBytes leaves out: another byte dropped from that set would
    // land in the default and turn into U+FFFD.
    switch (text[i]) {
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
      default:  // NUL
        out += "\xEF\xBF\xBD";
        break;
    }
  }
}

// Safe inside a quoted JavaScript string and inside an HTML script element.
void appendJs(std::string& out, std::string_view text, size_t limit) {
  // Unlike in appendHtml, the body itself moves i past the character, which may be several bytes
  // long, so the step goes on from i.
  for (size_t i = copySafeRun(out, text, 0, limit, jsSafeBytes); i < text.size();
       i = copySafeRun(out, text, i, limit, jsSafeBytes)) {
    if (out.size() > limit) throw TooLarge{};
    size_t len;
    int32_t cp = decode(text, i, len);
    // The byte has to be read before i moves on, as the branch for invalid input below needs it.
    unsigned char b = static_cast<unsigned char>(text[i]);
    i += len;
    // In these cases `continue` belongs to the for loop, so it goes straight to the next run.
    switch (cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '<':
        // Writing < by its number means that a closing script tag in the text cannot end the
        // surrounding script element.
        out += "\\u003C";
        continue;
      case '>':
        out += "\\u003E";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '=':
        out += "\\u003D";
        continue;
      case '`':
        out += "\\u0060";
        continue;
      default:
        break;
    }
    if (cp < 0) {
      out += "\\u00";
      appendHex(out, b, 2, true);
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 ||
               cp == 0x2029) {
      out += "\\u";
      appendHex(out, uint64_t(cp), 4, true);
    } else {
      // i already points past the character, so it starts at i - len.
      out.append(text.substr(i - len, len));
    }
  }
}

void appendUrlquery(std::string& out, std::string_view text, size_t limit) {
  for (size_t i = copySafeRun(out, text, 0, limit, urlSafeBytes); i < text.size();
       i = copySafeRun(out, text, i + 1, limit, urlSafeBytes)) {
    if (out.size() > limit) throw TooLarge{};
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A space becomes a plus, and a real plus becomes %2B, so the two stay distinct. Other bytes
    // are written one at a time: "é" gives %C3%A9.
    if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      appendHex(out, c, 2, true);
    }
  }
}

}  // namespace tmpl
