#include "text/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

TEST(Quote, EscapesWhatWouldBreakTheQuotes) {
  EXPECT_EQ(text::quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(text::quote("\n\t\r\x01\x7F"), R"("\n\t\r\x01\x7f")");
  EXPECT_EQ(text::quote("caf\xC3\xA9\xFF"), "\"caf\xC3\xA9\\xff\"");  // valid UTF-8 stays
}

TEST(Utf8, LengthsAndReplacement) {
  uint32_t cp = 0;
  EXPECT_EQ(text::utf8Length("\xE2\x82\xAC", 0, &cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_EQ(text::utf8Length("\xC0\xAF", 0), 0u);      // overlong
  EXPECT_EQ(text::utf8Length("\xED\xA0\x80", 0), 0u);  // encoded surrogate
  EXPECT_EQ(text::utf8Length("\xE2\x82", 0), 0u);      // cut short
  std::string out;
  text::appendUtf8(out, 0x1F34E);
  text::appendUtf8(out, 0xD800);
  EXPECT_EQ(out, "\xF0\x9F\x8D\x8E\xEF\xBF\xBD");
}

TEST(PercentDecode, PlusAndEscapes) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    bool plusIsSpace;
    bool ok;
    std::string out;
  } cases[] = {
      {"a+b%20c", true, true, "a b c"}, {"a+b", false, true, "a+b"}, {"%41%62", true, true, "Ab"},
      {"%00x", true, true, "\0x"s},     {"%4", true, false, ""},     {"%zz", true, false, ""},
      {"100%", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    ASSERT_EQ(text::percentDecode(c.in, out, c.plusIsSpace), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(BadEscapeAt, FirstMalformedEscape) {
  constexpr size_t none = std::string_view::npos;
  struct Case {
    std::string_view in;
    size_t at;
  } cases[] = {
      {"", none},       {"plain", none}, {"%41%6a%6A", none}, {"a%", 1},        {"a%4", 1},
      {"%4g", 0},       {"%g4", 0},      {"%41%", 3},         {"%%41", 0},      {"%2%41", 0},
      {"ok%41x%zz", 6}, {"%:0", 0},      {"%@0%/0%`0", 0},    {"%FF%00", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::badEscapeAt(c.in), c.at);
  }
}

// The form-only reading takes what the strict one refuses for its content, never for its form.
TEST(Utf8, FormLengthChecksOnlyTheForm) {
  struct Case {
    std::string_view bytes;
    size_t strict, form;
    uint32_t codePoint;  // by form, when it has one
  } cases[] = {
      {"a", 1, 1, 'a'},
      {"\xC3\xA9", 2, 2, 0xE9},
      {"\xF0\x9F\x8D\x8E", 4, 4, 0x1F34E},
      {"\xC0\x80", 0, 2, 0},                 // overlong NUL
      {"\xE0\x80\xAF", 0, 3, 0x2F},          // overlong "/"
      {"\xED\xA0\x80", 0, 3, 0xD800},        // encoded surrogate
      {"\xF4\x90\x80\x80", 0, 4, 0x110000},  // past U+10FFFF
      {"\xF7\xBF\xBF\xBF", 0, 4, 0x1FFFFF},  // the largest a 4-byte form holds
      {"\xF8\x88\x80\x80\x80", 0, 0, 0},     // a 5-byte lead
      {"\x80", 0, 0, 0},                     // a lone continuation byte
      {"\xE2\x82", 0, 0, 0},                 // cut short
      {"\xC3\x28", 0, 0, 0},                 // not followed by a continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(text::utf8Length(c.bytes, 0), c.strict);
    uint32_t cp = 0xDEADu;
    EXPECT_EQ(text::utf8FormLength(c.bytes, 0, &cp), c.form);
    if (c.form) {
      EXPECT_EQ(cp, c.codePoint);
    }
  }
}

TEST(CaseBlind, Equality) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"HOST", "host", true},
      {"", "", true},
      {"host", "hosts", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 32 but are no letters
      {"@", "`", false},
      {"\xC4", "\xE4", false},  // Latin-1 letters stay apart whatever the locale
  };
  // A Latin-1 locale, where one is installed, would fold the last pair with tolower().
  std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(text::iequals(c.a, c.b), c.same);
    EXPECT_EQ(text::iequals(c.b, c.a), c.same);
  }
  std::setlocale(LC_CTYPE, "C");
}

// Each digit of both tables reads back as its own value, so no digit is missing or swapped.
TEST(HexDigits, SpellEveryValue) {
  for (int v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(text::hexValue(text::hexUpper[v]), v);
    EXPECT_EQ(text::hexValue(text::hexLower[v]), v);
    EXPECT_FALSE(text::hexUpper[v] >= 'a' && text::hexUpper[v] <= 'f');
    EXPECT_FALSE(text::hexLower[v] >= 'A' && text::hexLower[v] <= 'F');
  }
}

TEST(QueryPairs, PiecesSplitAtTheFirstEquals) {
  struct Case {
    std::string_view query;
    std::vector<std::string> want;  // "piece|key|value" per piece
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1", {"a=1|a|1"}},
      {"a=1&b=2", {"a=1|a|1", "b=2|b|2"}},
      {"&a=1&&b&", {"a=1|a|1", "b|b|"}},  // empty pieces skipped; no "=" gives no value
      {"a==b=c", {"a==b=c|a|=b=c"}},      // only the first "=" splits
      {"=v", {"=v||v"}},
      {"k=%41+b;c", {"k=%41+b;c|k|%41+b;c"}},  // escapes and ";" are left to the caller
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    std::string_view rest = c.query;
    text::QueryPair pair;
    std::vector<std::string> got;
    while (text::nextQueryPair(rest, pair)) {
      got.push_back(std::string(pair.piece) + "|" + std::string(pair.key) + "|" +
                    std::string(pair.value));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(rest.empty());
  }
}
