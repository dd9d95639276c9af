#include "votes/votes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/log.h"
#include "sys/sys.h"
#include "text/text.h"

namespace votes {

namespace {

constexpr bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The number of the digits s[at, at + n), which must all be digits.
int number(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Whether s holds digits at every place of `shape` that says 'd' and the same byte elsewhere.
bool shaped(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !digit(s[i]) : s[i] != shape[i]) return false;
  }
  return true;
}

int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

Stamp parseTime(std::string_view text) {
  const std::string bad = "invalid time \"" + logEscape(text) +
                          "\": want YYYY-MM-DD, YYYY-MM-DD HH:MM, YYYY-MM-DD HH:MM:SS or "
                          "YYYY/MM/DD HH:MM:SS";
  // The date's own separator, then the time's parts where given; a "T" may replace the space.
  std::string t(text);
  if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
  char sep = t.size() > 4 ? t[4] : '-';
  if (sep != '-' && sep != '/') throw std::invalid_argument(bad);
  std::string date = std::string("dddd") + sep + "dd" + sep + "dd";
  if (!shaped(t, date) && !shaped(t, date + " dd:dd") && !shaped(t, date + " dd:dd:dd")) {
    throw std::invalid_argument(bad);
  }
  t.resize(19, '0');
  t[13] = t[16] = ':';
  int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || number(t, 11, 2) > 23 ||
      number(t, 14, 2) > 59 || number(t, 17, 2) > 59) {
    throw std::invalid_argument(bad);
  }
  Stamp s;
  std::copy(t.begin(), t.end(), s.begin());
  s[4] = s[7] = '/';
  s[10] = ' ';
  return s;
}

namespace {

constexpr std::string_view choiceMark = "contestants:";
constexpr std::string_view failureMark = "http: panic serving ";
// The longest source position taken for one: a short file name and a line number. Whatever is
// longer is part of the message.
constexpr size_t longestPosition = 256;
// The longest journal prefix taken for one: a time, a host name (at most 253 bytes), the
// identifier and the process number.
constexpr size_t longestPrefix = 512;

// Whether the first 19 bytes are "dddd/dd/dd dd:dd:dd". Every line meets this test, so it is
// written out: the separators first, then the digits without a branch each.
bool stampAt(std::string_view line) {
  const char* s = line.data();
  if (s[4] != '/' || s[7] != '/' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  static constexpr int digits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  unsigned bad = 0;
  for (int i : digits) bad |= static_cast<unsigned char>(s[i] - '0') > 9;
  return bad == 0;
}

// The message after a source position "NAME:LINE: ", or the text unchanged when it starts with
// none (the unpositioned lines before the format switch).
std::string_view afterPosition(std::string_view rest) {
  size_t space = rest.substr(0, longestPosition).find(' ');
  if (space == std::string_view::npos || space < 4 || rest[space - 1] != ':') return rest;
  std::string_view position = rest.substr(0, space - 1);
  size_t colon = position.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == position.size()) return rest;
  for (char c : position.substr(colon + 1))
    if (!digit(c)) return rest;
  return rest.substr(space + 1);
}

}  // namespace

namespace {

// Whether the line starts with the service's time stamp and its space.
bool stamped(std::string_view line) {
  return line.size() >= 20 && line[19] == ' ' && stampAt(line);
}

// journalctl's own lines: "-- Boot 0123... --", "-- No entries --", and older ones such as
// "-- Logs begin at ... --".
bool journalNote(std::string_view line) {
  return line.size() >= 7 && line.starts_with("-- ") && line.ends_with(" --");
}

}  // namespace

std::string_view journalPrefix(std::string_view line, std::string_view& own) {
  // The first "]: " ends the prefix: the time and the host hold none, and a choice is never
  // reached, since it comes after a prefix that already ended.
  std::string_view head = line.substr(0, longestPrefix);
  size_t close = head.find("]: ");
  if (close == std::string_view::npos) return {};
  size_t open = head.rfind('[', close);
  if (open == std::string_view::npos || open + 1 == close) return {};
  for (char c : head.substr(open + 1, close - open - 1))
    if (!digit(c)) return {};
  size_t space = head.rfind(' ', open);
  if (space == std::string_view::npos || space == 0 || space + 1 == open) return {};
  own = line.substr(close + 3);
  return line.substr(space + 1, open - space - 1);
}

Line parseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Line out;
  out.own = line;
  if (!stamped(line)) {
    if (journalNote(line)) {
      out.kind = LineKind::journal;
      return out;
    }
    out.source = journalPrefix(line, out.own);
    if (out.source.empty() || !stamped(out.own)) return out;
    line = out.own;
  }
  out.kind = LineKind::other;
  out.stamp = line.substr(0, 19);
  std::string_view message = afterPosition(line.substr(20));
  if (message.starts_with(failureMark)) out.kind = LineKind::failure;
  if (!message.starts_with(choiceMark)) return out;
  message.remove_prefix(choiceMark.size());
  // The page always writes the space; a line that lost it as trailing white space on the way
  // (an editor, a copy) is still an empty choice.
  if (message.empty()) {
    out.kind = LineKind::choice;
  } else if (message[0] == ' ') {
    out.kind = LineKind::choice;
    out.value = message.substr(1);
  }
  return out;
}

bool traceLine(std::string_view line) {
  if (line.size() >= 2 && line[0] == '#' && digit(line[1])) return true;
  return line.size() >= 2 && line[0] == '\t' && line[1] != '\t';
}

Counter makeCounter(const std::vector<std::string>& names, std::optional<Stamp> since,
                    std::optional<Stamp> until) {
  Counter c;
  c.since = since;
  c.until = until;
  for (const std::string& name : names) {
    if (!c.index.emplace(name, c.tally.names.size()).second) continue;
    c.tally.names.push_back(name);
    c.longestName = std::max(c.longestName, name.size());
  }
  c.tally.votes.assign(c.tally.names.size(), 0);
  return c;
}

namespace {

constexpr size_t noSource = SIZE_MAX;

// The slot of the source `name`, or noSource when none of its lines was the service's.
size_t findSource(const Counter& c, std::string_view name) {
  auto it = c.sourceIndex.find(name);
  return it == c.sourceIndex.end() ? noSource : it->second;
}

size_t sourceSlot(Counter& c, std::string_view name) {
  size_t slot = findSource(c, name);
  if (slot != noSource) return slot;
  slot = c.tally.sources.size();
  c.tally.sources.push_back({std::string(name)});
  c.inTrace.push_back(false);
  c.sourceIndex.emplace(std::string(name), slot);
  return slot;
}

}  // namespace

void countLine(Counter& c, std::string_view line) {
  Line l = parseLine(line);
  if (l.kind == LineKind::journal) return;
  if (l.kind == LineKind::notService) {
    size_t slot = findSource(c, l.source);
    if (!(slot != noSource && c.inTrace[slot] && traceLine(l.own))) ++c.tally.skipped;
    return;
  }
  size_t slot = sourceSlot(c, l.source);
  c.inTrace[slot] = l.kind == LineKind::failure;
  if (l.kind != LineKind::choice) return;
  if (c.since && std::memcmp(l.stamp.data(), c.since->data(), c.since->size()) < 0) return;
  if (c.until && std::memcmp(l.stamp.data(), c.until->data(), c.until->size()) >= 0) return;
  SourceTally& source = c.tally.sources[slot];
  if (l.value.empty()) {
    ++c.tally.empty;
    ++source.empty;
    return;
  }
  std::string_view name = l.value;
  if (name.find('\\') != std::string_view::npos) {
    c.unescaped.clear();
    logAppendUnescaped(c.unescaped, name);
    name = c.unescaped;
  }
  auto it = c.index.find(name);
  if (it == c.index.end()) {
    ++c.tally.unknown;
    ++source.unknown;
  } else {
    ++c.tally.votes[it->second];
    ++source.votes;
  }
}

void countFd(Counter& c, int fd, size_t blockSize) {
  // The buffer holds any line that could name a fruit (escaped, a name takes at most four
  // times its bytes) with its journal prefix, stamp and position; a longer line is judged by
  // what fits.
  size_t capacity =
      std::max(blockSize, 4 * c.longestName + longestPrefix + 2 * longestPosition + 64);
  std::unique_ptr<char[]> buffer(new char[capacity]);
  char* const begin = buffer.get();
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; pipes refuse it
  size_t have = 0;
  bool inLongLine = false;  // the rest of a line already judged by its head
  for (;;) {
    ssize_t n = ::read(fd, begin + have, std::min(blockSize, capacity - have));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(sys::systemErrorText(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    const char* p = begin;
    const char* end = begin + have;
    while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
      if (inLongLine) {
        inLongLine = false;
      } else {
        countLine(c, std::string_view(p, static_cast<size_t>(nl - p)));
      }
      p = nl + 1;
    }
    have = static_cast<size_t>(end - p);
    if (have == capacity) {
      if (!inLongLine) countLine(c, std::string_view(begin, have));
      inLongLine = true;
      have = 0;
    } else if (inLongLine) {
      have = 0;
    } else if (p != begin) {
      std::memmove(begin, p, have);
    }
  }
  if (have > 0) countLine(c, std::string_view(begin, have));
}

std::vector<size_t> ranking(const Tally& t) {
  std::vector<size_t> order(t.names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (t.votes[a] != t.votes[b]) return t.votes[a] > t.votes[b];
    return t.names[a] < t.names[b];
  });
  return order;
}

namespace {

// Whether a comes before b when runs of digits compare as numbers: leading zeros aside, a
// shorter run is the smaller number, and runs of one length compare as their bytes.
bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie, j = je;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i, ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;  // equal but for leading zeros: still one order
}

}  // namespace

std::vector<size_t> sourceOrder(const Tally& t) {
  std::vector<size_t> order(t.sources.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string &x = t.sources[a].name, &y = t.sources[b].name;
    if (x.empty() != y.empty()) return y.empty();
    return naturalLess(x, y);
  });
  return order;
}

namespace {

// Columns a text takes in a terminal, taken as one per code point (the text is well-formed
// UTF-8: it went through the log's escaping).
size_t columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void pad(std::string& out, std::string_view s, size_t width, bool right) {
  size_t fill = width > columns(s) ? width - columns(s) : 0;
  if (right) out.append(fill, ' ');
  out.append(s);
  if (!right) out.append(fill, ' ');
}

}  // namespace

std::string table(const Tally& t, bool perSource) {
  constexpr size_t barWidth = 40;
  std::vector<size_t> order = ranking(t);
  std::vector<std::string> shown;
  uint64_t total = 0, most = 0;
  size_t nameWidth = 5, votesWidth = 5;
  for (size_t i : order) {
    shown.push_back(logEscape(t.names[i]));
    nameWidth = std::max(nameWidth, columns(shown.back()));
    votesWidth = std::max(votesWidth, std::to_string(t.votes[i]).size());
    total += t.votes[i];
    most = std::max(most, t.votes[i]);
  }
  std::string out;
  pad(out, "fruit", nameWidth, false);
  out += "  ";
  pad(out, "votes", votesWidth, true);
  out += "   share\n";
  for (size_t k = 0; k < order.size(); ++k) {
    uint64_t v = t.votes[order[k]];
    pad(out, shown[k], nameWidth, false);
    out += "  ";
    pad(out, std::to_string(v), votesWidth, true);
    char share[16] = "-";
    if (total > 0) snprintf(share, sizeof share, "%.1f%%", 100.0 * static_cast<double>(v) / total);
    out += "  ";
    pad(out, share, 6, true);
    if (v > 0) {
      // Rounded, but never less than one mark for a fruit with a vote.
      auto marks = static_cast<size_t>((static_cast<double>(v) * barWidth) / most + 0.5);
      out += "  ";
      out.append(std::max<size_t>(marks, 1), '#');
    }
    out += '\n';
  }
  out += "\nvotes for fruits: " + std::to_string(total) + "\n";
  out += "not a fruit:      " + std::to_string(t.unknown) + "\n";
  out += "empty choices:    " + std::to_string(t.empty) + "\n";
  out += "lines skipped:    " + std::to_string(t.skipped) + "\n";
  if (!perSource) return out;

  struct Row {
    std::string name, votes, unknown, empty;
  };
  std::vector<Row> rows = {{"instance", "votes", "not a fruit", "empty choices"}};
  for (size_t i : sourceOrder(t)) {
    const SourceTally& s = t.sources[i];
    rows.push_back({s.name.empty() ? "(no prefix)" : logEscape(s.name), std::to_string(s.votes),
                    std::to_string(s.unknown), std::to_string(s.empty)});
  }
  size_t widths[4] = {};
  for (const Row& r : rows) {
    widths[0] = std::max(widths[0], columns(r.name));
    widths[1] = std::max(widths[1], r.votes.size());
    widths[2] = std::max(widths[2], r.unknown.size());
    widths[3] = std::max(widths[3], r.empty.size());
  }
  out += '\n';
  for (const Row& r : rows) {
    pad(out, r.name, widths[0], false);
    out += "  ";
    pad(out, r.votes, widths[1], true);
    out += "  ";
    pad(out, r.unknown, widths[2], true);
    out += "  ";
    pad(out, r.empty, widths[3], true);
    out += '\n';
  }
  return out;
}

std::string jsonString(std::string_view bytes) {
  std::string out = "\"";
  auto unicode = [&](uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += text::hexLower[(cp >> shift) & 15];
  };
  for (size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c < 0x20 || c == 0x7F) {
      unicode(c), ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c), ++i;
    } else {
      uint32_t cp = 0;
      size_t n = text::utf8Length(bytes, i, &cp);
      if (n == 0) {
        unicode(0xFFFD), ++i;
      } else if (cp < 0xA0) {
        unicode(cp), i += n;
      } else {
        out.append(bytes.substr(i, n)), i += n;
      }
    }
  }
  out += '"';
  return out;
}

std::string json(const Tally& t, bool perSource) {
  std::string out = "{\"fruits\": [";
  bool first = true;
  for (size_t i : ranking(t)) {
    if (!first) out += ", ";
    first = false;
    out +=
        "{\"name\": " + jsonString(t.names[i]) + ", \"votes\": " + std::to_string(t.votes[i]) + "}";
  }
  out += "], \"unknown\": " + std::to_string(t.unknown) +
         ", \"empty\": " + std::to_string(t.empty) + ", \"skipped\": " + std::to_string(t.skipped);
  if (perSource) {
    out += ", \"instances\": [";
    first = true;
    for (size_t i : sourceOrder(t)) {
      const SourceTally& s = t.sources[i];
      if (!first) out += ", ";
      first = false;
      out += "{\"name\": " + (s.name.empty() ? std::string("null") : jsonString(s.name)) +
             ", \"votes\": " + std::to_string(s.votes) +
             ", \"unknown\": " + std::to_string(s.unknown) +
             ", \"empty\": " + std::to_string(s.empty) + "}";
    }
    out += "]";
  }
  out += "}\n";
  return out;
}

const std::string_view usage =
    "usage: pairbooth-votes [--database-path PATH] [--since TIME] [--until TIME]\n"
    "                       [--per-instance] [--json] [FILE...]\n"
    "Counts the votes in pairbooth's log (the FILEs, or standard input; \"-\" is standard\n"
    "input) for the fruits of the service's database. The log may be the service's own, or the\n"
    "journal as journalctl prints it by default or with -o cat. Every instance at once:\n"
    "  journalctl -u 'pairbooth*' | pairbooth-votes --database-path "
    "/var/lib/pairbooth@1/pairbooth.db\n"
    "  --database-path PATH  the service's database, opened read-only\n"
    "                        (default \"/tmp/pairbooth.db\", as the service's)\n"
    "  --since TIME          count only lines stamped TIME or later\n"
    "  --until TIME          count only lines stamped before TIME\n"
    "  --per-instance        also the counts of each instance, by the name in the journal's\n"
    "                        prefix (lines without a prefix are one source, \"(no prefix)\")\n"
    "  --json                one JSON object instead of the table\n"
    "  --version             print the version and exit\n"
    "TIME is the local time that the service's own stamps carry (not the journal's): YYYY-MM-DD,\n"
    "YYYY-MM-DD HH:MM, YYYY-MM-DD HH:MM:SS or YYYY/MM/DD HH:MM:SS.\n";

Options parseOptions(const std::vector<std::string_view>& args) {
  Options o;
  bool filesOnly = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (filesOnly || a.size() < 2 || a[0] != '-') {
      o.files.emplace_back(a);
      continue;
    }
    if (a == "--") {
      filesOnly = true;
      continue;
    }
    std::string_view name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const std::string shown = "--" + logEscape(name);
    if (name == "h" || name == "help") {
      o.help = true;
      return o;
    }
    if (name == "version") {
      o.version = true;
      return o;
    }
    if (name == "json" || name == "per-instance") {
      if (value) throw UsageError("option " + shown + " takes no value");
      (name == "json" ? o.json : o.perInstance) = true;
      continue;
    }
    if (name != "database-path" && name != "since" && name != "until") {
      throw UsageError("unknown option: " + logEscape(a));
    }
    if (!value) {
      if (i + 1 == args.size()) throw UsageError("option " + shown + " needs a value");
      value = args[++i];
    }
    if (name == "database-path") {
      if (value->empty()) throw UsageError("option " + shown + " needs a path");
      o.databasePath = *value;
      continue;
    }
    try {
      (name == "since" ? o.since : o.until) = parseTime(*value);
    } catch (const std::invalid_argument& e) {
      throw UsageError("option " + shown + ": " + e.what());
    }
  }
  return o;
}

}  // namespace votes
