// The router's path cleaning and the escapes of its redirect.
#include <gtest/gtest.h>

#include <string>

#include "http/router.h"

namespace http {
namespace {

TEST(Router, CleanPath) {
  struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "/"},
      {"/", "/"},
      {"health", "/health"},
      {"//health", "/health"},
      {"/./health", "/health"},
      {"/a/../health", "/health"},
      {"/health/.", "/health"},
      {"/health/", "/health/"},
      {"/x//y", "/x/y"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/b/../", "/a/"},
      {"/a/./", "/a/"},
      {"/a/..b", "/a/..b"},
      {"/.a/b.", "/.a/b."},
      {"/a/b/c", "/a/b/c"},
      {"/a//", "/a/"},
      {"/.../x", "/.../x"},
      {"/a/b/..", "/a"},
      {"/a/b/.", "/a/b"},
  };
  // Whether the slash stays depends on the input's last byte alone: "/a/b/../" drops b and ends in
  // "/", giving "/a/", while "/a/b/.." gives "/a". A ".." with no segment left to drop is ignored.
  for (auto& r : rows) EXPECT_EQ(cleanPath(r.in), r.out) << r.in;
}

TEST(Router, RedirectEscapes) {
  EXPECT_EQ(escapePath("/aZ09-._~$&+,/:;=@"), "/aZ09-._~$&+,/:;=@");
  // The length 14 takes in the final NUL. strchr finds a NUL in any kept set, as its terminator,
  // so only escapePath's own zero check turns it into "%00".
  EXPECT_EQ(escapePath(std::string("/a b\"<>?#%\x7F\xC3\n\0", 14)),
            "/a%20b%22%3C%3E%3F%23%25%7F%C3%0A%00");
  EXPECT_EQ(htmlEscape("/a?b=1&c='<\">'"), "/a?b=1&amp;c=&#39;&lt;&#34;&gt;&#39;");
}

}  // namespace
}  // namespace http
