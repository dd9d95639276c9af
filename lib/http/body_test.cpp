/*
 * Checks the chunked-body scan against a table of byte strings, each paired with the verdict
 * expected: complete, cut short or malformed. No connection is needed, since the scan looks only
 * at the bytes it is given.
 */
#include "http/body.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::BodyScan;
using http::scanChunkedBody;

// The needMore rows cut one valid body at successive points, so each place where the scan can run
// out of bytes is reached.
TEST(ChunkedBodyScan, FindsTheEndAsTheReaderWould) {
  struct Case {
    std::string bytes;
    BodyScan want;
  } cases[] = {
      {"0\r\n\r\n", BodyScan::complete},
      {"4\r\nabcd\r\n0\r\n\r\n", BodyScan::complete},
      {"4;name=v\r\nabcd\r\n0\r\n\r\nGET / HTTP/1.1\r\n", BodyScan::complete},  // next request
      {"4 \t\nabcd\n0\nTrailer: x\n\n", BodyScan::complete},  // bare line ends, a trailer
      {"A\r\n0123456789\r\n0\r\n\r\n", BodyScan::complete},
      {"", BodyScan::needMore},
      {"4", BodyScan::needMore},
      {"4\r\nab", BodyScan::needMore},
      {"4\r\nabcd", BodyScan::needMore},
      {"4\r\nabcd\r\n", BodyScan::needMore},
      {"4\r\nabcd\r\n0\r\n", BodyScan::needMore},
      {"4\r\nabcd\r\n0\r\nTrailer: x\r\n", BodyScan::needMore},
      {"g\r\n", BodyScan::malformed},
      {"\r\n", BodyScan::malformed},
      {"1000000000000000\r\n", BodyScan::malformed},  // more than 15 digits
      {"4\r\nabcdX\r\n", BodyScan::malformed},        // data longer than its size
      {std::string(5000, '1'), BodyScan::malformed},  // a size line without end, too long
  };
  // Prints the bytes on failure, since the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(scanChunkedBody(c.bytes), c.want) << c.bytes;
}

}  // namespace
