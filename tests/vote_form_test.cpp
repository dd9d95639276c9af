// The visitor's choice on the vote page: which form field reaches the "contestants:" log line,
// from the query and the body, as a browser or a front server sends them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace {

// Every log line that carries a choice, in log order.
std::vector<std::string> contestantLines(const testkit::Service& s) {
  std::vector<std::string> found;
  for (std::string& line : testkit::lines(s.log()))
    if (line.find(": contestants:") != std::string::npos) found.push_back(std::move(line));
  return found;
}

std::string post(std::string_view method, std::string_view target, std::string_view type,
                 std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!type.empty()) raw += "Content-Type: " + std::string(type) + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  raw += body;
  return raw;
}

std::string get(std::string_view target) {
  return post("GET", target, "", "");
}

const char* const urlencoded = "application/x-www-form-urlencoded";

struct Case {
  const char* what;
  std::string request;
  std::string logged;
};

// Sends each request on a connection of its own to one service and checks the one line it logs.
void expectLogged(const std::vector<Case>& cases) {
  testkit::Service s;
  s.start();
  for (const Case& c : cases) {
    size_t before = contestantLines(s).size();
    testkit::Response r = testkit::request(s.socket, c.request);
    EXPECT_EQ(r.status, 200) << c.what;
    std::vector<std::string> after = contestantLines(s);
    ASSERT_EQ(after.size(), before + 1) << c.what << "\n" << s.log();
    // One whole line from the page, with the space after the colon even for no choice.
    EXPECT_TRUE(testkit::isLogMessage(after.back(), "contestants: " + c.logged)) << c.what << "\n"
                                                                                 << after.back();
  }
}

TEST(VoteForm, ContestantReachesTheLog) {
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"contestant\"\r\n\r\nbody\r\n--XyZ--\r\n";
  const std::vector<Case> cases = {
      {"no query", get("/"), ""},
      {"plus as space", get("/?contestant=blood+orange"), "blood orange"},
      {"escaped space", get("/?contestant=blood%20orange"), "blood orange"},
      {"first of two", get("/?contestant=kiwi&contestant=lime"), "kiwi"},
      {"any path", get("/some/page?x=1&contestant=fig"), "fig"},
      {"key is case-sensitive", get("/?Contestant=fig"), ""},
      {"semicolon and bad escape dropped", get("/?contestant=a;b&contestant=%zz&contestant=kiwi"),
       "kiwi"},
      {"control bytes escaped", get("/?contestant=a%0Ab%09c%7F%00"), "a\\x0Ab\\x09c\\x7F\\x00"},
      {"body before query", post("POST", "/?contestant=query", urlencoded, "contestant=body"),
       "body"},
      {"body value decoded", post("POST", "/", urlencoded, "x=1&contestant=blood+orange%21"),
       "blood orange!"},
      {"capitalised type with charset",
       post("POST", "/?contestant=query", "Application/X-WWW-Form-URLEncoded; charset=UTF-8",
            "contestant=body"),
       "body"},
      {"type trimmed before its parameters",
       post("POST", "/?contestant=query", "application/x-www-form-urlencoded ; charset=utf-8",
            "contestant=body"),
       "body"},
      {"PUT reads the body", post("PUT", "/", urlencoded, "contestant=body"), "body"},
      {"PATCH reads the body", post("PATCH", "/", urlencoded, "contestant=body"), "body"},
      {"method is case-sensitive",
       post("post", "/?contestant=query", urlencoded, "contestant=body"), "query"},
      {"GET body ignored", post("GET", "/", urlencoded, "contestant=body"), ""},
      {"GET body ignored, query used",
       post("GET", "/?contestant=query", urlencoded, "contestant=body"), "query"},
      {"DELETE body ignored", post("DELETE", "/", urlencoded, "contestant=body"), ""},
      {"no media type", post("POST", "/?contestant=query", "", "contestant=body"), "query"},
      {"plain text body", post("POST", "/", "text/plain", "contestant=body"), ""},
      {"multipart body ignored",
       post("POST", "/?contestant=query", "multipart/form-data; boundary=XyZ", multipart), "query"},
      {"multipart body without query",
       post("POST", "/", "multipart/form-data; boundary=XyZ", multipart), ""},
  };
  expectLogged(cases);
}

// A form body is taken up to 10485760 bytes; one byte more and none of its fields count, while
// the query's still do.
TEST(VoteForm, BodyLimit) {
  const size_t limit = 10485760;
  auto bodyOf = [](size_t size) {
    std::string body = "contestant=body&pad=";
    body.resize(size, 'p');
    return body;
  };
  const std::vector<Case> cases = {
      {"at the limit", post("POST", "/?contestant=query", urlencoded, bodyOf(limit)), "body"},
      {"one byte over", post("POST", "/?contestant=query", urlencoded, bodyOf(limit + 1)), "query"},
      {"one byte over, no query", post("POST", "/", urlencoded, bodyOf(limit + 1)), ""},
  };
  expectLogged(cases);
}

}  // namespace
