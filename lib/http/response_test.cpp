// The pure pieces of an answer's head: the sniffed media type, dates and reason phrases.
#include <gtest/gtest.h>

#include <string>

#include "http/response.h"

namespace http {
namespace {

// The rows pin the edges of a match: leading whitespace is skipped, case is ignored, and a tag
// name must end there, so "<p>" is HTML while "<pear>" stays text. ESC passes as text, but NUL,
// 0x01 and 0x02 make a body binary.
TEST(Response, Sniffing) {
  struct {
    // A std::string, since a body may hold NUL: the explicit length 3 keeps all of "a\0b", which a
    // C string would cut to "a".
    std::string body;
    const char* type;
  } rows[] = {
      {"healthy", "text/plain; charset=utf-8"},
      {"line\r\n\ttabbed\x0C\x1B", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HtMl >", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<pear>", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"\x01\x02", "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
  };
  for (auto& r : rows) EXPECT_EQ(sniffContentType(r.body), r.type) << r.body;
}

TEST(Response, DatesAndReasons) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  std::string_view line = dateLine();
  EXPECT_EQ(line.substr(0, 6), "Date: ");
  // 6 for "Date: ", 29 for the fixed-width date and 2 for the CRLF.
  EXPECT_EQ(line.size(), 6 + 29 + 2);
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(301), "Moved Permanently");
  EXPECT_EQ(statusText(417), "Expectation Failed");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(505), "HTTP Version Not Supported");
  // A code without a phrase of its own gets an empty one, not the "OK" of its class.
  EXPECT_EQ(statusText(299), "");
}

}  // namespace
}  // namespace http
