// A parsed head kept while its bytes move to another block (as a connection's received bytes
// do while its body is gathered): every view follows the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/parser.h"

namespace {

TEST(HeadMove, ViewsFollowTheBytes) {
  const std::string raw =
      "\r\nPOST /a%20b/c?x=1&y=2 HTTP/1.1\r\nHost: example\r\nContent-Length: 3\r\n"
      "X-Empty:\r\nX-Long: " +
      std::string(5000, 'v') + "\r\n\r\nabc";
  auto first = std::make_unique<char[]>(raw.size());
  memcpy(first.get(), raw.data(), raw.size());
  http::RequestHead head;
  http::HeadScan scan;
  ASSERT_EQ(http::parseRequestHead({first.get(), raw.size()}, head, scan).status,
            http::ParseStatus::done);
  const http::RequestHead want = head;  // views into `raw`'s first copy, compared as text

  auto second = std::make_unique<char[]>(raw.size());
  memcpy(second.get(), first.get(), raw.size());
  std::string_view moved(second.get(), raw.size());
  std::string texts[] = {std::string(want.method), std::string(want.target),
                         std::string(want.rawPath), std::string(want.rawQuery)};
  std::vector<std::pair<std::string, std::string>> fields;
  for (const http::Field& f : want.fields) fields.emplace_back(f.name, f.value);
  // The old block is overwritten: nothing may still point into it.
  memset(first.get(), '#', raw.size());
  http::moveHead(head, first.get(), second.get());

  auto inside = [&](std::string_view v) {
    return v.empty() || (v.data() >= moved.data() && v.data() + v.size() <= moved.end());
  };
  EXPECT_EQ(head.method, texts[0]);
  EXPECT_EQ(head.target, texts[1]);
  EXPECT_EQ(head.rawPath, texts[2]);
  EXPECT_EQ(head.rawQuery, texts[3]);
  for (std::string_view v : {head.method, head.target, head.rawPath, head.rawQuery})
    EXPECT_TRUE(inside(v));
  ASSERT_EQ(head.fields.size(), fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(head.fields[i].name, fields[i].first);
    EXPECT_EQ(head.fields[i].value, fields[i].second);
    EXPECT_TRUE(inside(head.fields[i].name) && inside(head.fields[i].value)) << i;
  }
  EXPECT_EQ(head.size, want.size);
  EXPECT_EQ(head.contentLength, 3u);
}

}  // namespace
