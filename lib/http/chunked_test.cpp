// The chunked decoder: the same outcome, data and end for a body fed whole, byte by byte, or
// split in two at any offset; one rule for the length of a chunk line however it arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/body.h"

namespace {

using http::BodyScan;
using http::ChunkedDecoder;

struct Outcome {
  BodyScan scan = BodyScan::needMore;
  std::string data;
  size_t end = 0;  // just past the body, when complete

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Outcome& r) {
  return o << "{scan " << static_cast<int>(r.scan) << ", data \"" << r.data << "\", end " << r.end
           << "}";
}

// Feeds `bytes` in the pieces that `cuts` (ascending offsets) make, `maxData` data bytes per
// call at most, as a reader with a small buffer would.
Outcome feed(const std::string& bytes, const std::vector<size_t>& cuts, size_t maxData) {
  ChunkedDecoder d;
  Outcome r;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (size_t until : ends) {
    while (at < until) {
      http::ChunkedStep s =
          http::decodeChunked(d, std::string_view(bytes).substr(at, until - at), maxData);
      r.data.append(bytes, at + s.dataAt, s.dataSize);
      at += s.used;
      if (d.state == ChunkedDecoder::State::done) {
        r.scan = BodyScan::complete;
        r.end = at;
        return r;
      }
      if (d.state == ChunkedDecoder::State::malformed) {
        r.scan = BodyScan::malformed;
        return r;
      }
      if (!s.used) break;  // a piece it could not take: the test's own fault
    }
    if (at < until) {
      ADD_FAILURE() << "stopped at " << at << " of " << until;
      return r;
    }
  }
  return r;
}

TEST(ChunkedDecoder, SameOutcomeHoweverTheBodyIsSplit) {
  const std::string longExt = "4;" + std::string(4093, 'e');  // 4096 bytes with its CR
  struct Case {
    std::string bytes;
    Outcome want;
  } cases[] = {
      {"0\r\n\r\n", {BodyScan::complete, "", 5}},
      {"4\r\nabcd\r\n0\r\n\r\n", {BodyScan::complete, "abcd", 14}},
      {"4;name=v\r\nabcd\r\n0\r\n\r\nGET / HTTP/1.1\r\n", {BodyScan::complete, "abcd", 21}},
      {"4 \t\nabcd\n0\nTrailer: x\n\n", {BodyScan::complete, "abcd", 23}},
      {"4 ;x\r\nab\r\n\r\n0\r\n\r\n", {BodyScan::complete, "ab\r\n", 17}},
      {"A\r\n0123456789\r\n2\r\nxy\r\n0\r\n\r\n", {BodyScan::complete, "0123456789xy", 27}},
      {"0\r\n\rX\r\n\r\n", {BodyScan::complete, "", 9}},  // a trailer line that starts with CR
      {"fFfF\r\n", {BodyScan::needMore, "", 0}},
      {"", {BodyScan::needMore, "", 0}},
      {"4", {BodyScan::needMore, "", 0}},
      {"4\r\nab", {BodyScan::needMore, "ab", 0}},
      {"4\r\nabcd\r\n0\r\nTrailer: x\r\n", {BodyScan::needMore, "abcd", 0}},
      {longExt + "\r\nabcd\r\n0\r\n\r\n", {BodyScan::complete, "abcd", longExt.size() + 13}},
      {"g\r\n", {BodyScan::malformed, "", 0}},
      {"\r\n", {BodyScan::malformed, "", 0}},
      {" 4\r\n", {BodyScan::malformed, "", 0}},
      {"4 x\r\n", {BodyScan::malformed, "", 0}},
      {"4\rx\n", {BodyScan::malformed, "", 0}},
      {"4\r\r\n", {BodyScan::malformed, "", 0}},
      {"1000000000000000\r\n", {BodyScan::malformed, "", 0}},  // more than 15 digits
      {"4\r\nabcdX\r\n", {BodyScan::malformed, "abcd", 0}},    // data longer than its size
      {"4\r\nabcd\r\r\n", {BodyScan::malformed, "abcd", 0}},
      // Lines over the limit, with or without their end yet, split or not.
      {"4;" + std::string(4094, 'e') + "\r\nabcd\r\n0\r\n\r\n", {BodyScan::malformed, "", 0}},
      {"4;" + std::string(5000, 'e'), {BodyScan::malformed, "", 0}},
      {"0\r\nX: " + std::string(4093, 'v') + "\r\n\r\n", {BodyScan::malformed, "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    EXPECT_EQ(feed(c.bytes, {}, SIZE_MAX), c.want) << "whole";
    EXPECT_EQ(feed(c.bytes, {}, 1), c.want) << "one data byte a call";
    std::vector<size_t> every;
    for (size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(feed(c.bytes, every, SIZE_MAX), c.want) << "byte by byte";
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      Outcome got = feed(c.bytes, {cut}, SIZE_MAX);
      if (got != c.want) {
        ADD_FAILURE() << "split at " << cut << ": " << got << " want " << c.want;
        break;
      }
    }
  }
}

// The gathering scan agrees with the decoder and tells where the body ends.
TEST(ChunkedDecoder, ScanResumesWhereItStopped) {
  const std::string body = "3\r\nabc\r\n0\r\nT: 1\r\n\r\nnext";
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    ChunkedDecoder d;
    size_t end = 0;
    BodyScan first = http::scanChunked(d, std::string_view(body).substr(0, cut), &end);
    if (first == BodyScan::complete) {
      EXPECT_EQ(end, body.size() - 4) << cut;
      continue;
    }
    ASSERT_EQ(first, BodyScan::needMore) << cut;
    ASSERT_EQ(http::scanChunked(d, std::string_view(body).substr(cut), &end), BodyScan::complete)
        << cut;
    EXPECT_EQ(cut + end, body.size() - 4) << cut;
  }
}

}  // namespace
