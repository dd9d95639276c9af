/*
 * Runs the trimming and the list lookup of token.h on small literal inputs and compares the
 * results.
 */
#include "http/token.h"

#include <gtest/gtest.h>

namespace {

TEST(Token, TrimTakesSpacesAndTabsOnly) {
  EXPECT_EQ(http::trim(" \t a b \t "), "a b");
  // Line breaks and vertical tabs are no optional white space, so they stay at both ends.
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
  // The trace names the list and token of a failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " has " + std::string(c.token));
    EXPECT_EQ(http::hasToken(c.list, c.token), c.has);
  }
}

}  // namespace
