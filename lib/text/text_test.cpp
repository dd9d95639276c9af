#include "text/text.h"

#include <gtest/gtest.h>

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
