#include "http/token.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

TEST(Token, CaseBlindEquality) {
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
    EXPECT_EQ(http::iequals(c.a, c.b), c.same);
    EXPECT_EQ(http::iequals(c.b, c.a), c.same);
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(Token, TrimTakesSpacesAndTabsOnly) {
  EXPECT_EQ(http::trim(" \t a b \t "), "a b");
  EXPECT_EQ(http::trim("\r\nx\v"), "\r\nx\v");
  EXPECT_EQ(http::trim(" \t "), "");
}

TEST(Token, ListMembership) {
  struct Case {
    std::string_view list, token;
    bool has;
  } cases[] = {
      {"close", "close", true},
      {"keep-alive, Close", "close", true},
      {" \tCLOSE\t ,x", "close", true},
      {",,close,,", "close", true},
      {"closed", "close", false},
      {"clo se", "close", false},
      {"keep-alive;close", "close", false},
      {"", "close", false},
      {"a, ,close", "close", true},
      {"upgrade, 100-continue", "100-continue", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " has " + std::string(c.token));
    EXPECT_EQ(http::hasToken(c.list, c.token), c.has);
  }
}

}  // namespace
