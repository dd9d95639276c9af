// Templates as an operator writes them, run through vote.html on the service: what they write,
// how each kind of failure ends the request and reads in the log, and a page 100000 template
// calls deep that is held mid-write while other connections are served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::Response;

// Two fruits; the second holds every character that "html" replaces.
const std::string kiwi = "Kiwi";
const std::string fig = "<b>Fig</b> & 'Date' \"x\"";
const std::string figHtml = "&lt;b&gt;Fig&lt;/b&gt; &amp; &#39;Date&#39; &#34;x&#34;";

const std::string pageRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

struct TemplatePage : testkit::SharedService<TemplatePage> {
  static void prepare(testkit::Service& s) {
    testkit::writeFile(s.fruits, R"([{"name":"Kiwi","img":"kiwi 1.png"},)"
                                 R"({"name":"<b>Fig</b> & 'Date' \"x\"","img":"fig?.png"}])");
  }
  static void use(const std::string& text) {
    testkit::writeFile(service->templates + "/vote.html", text);
  }
  // The message of the first handler failure logged after `mark` bytes of log, up to the end of
  // its line; "" when none comes. Ten million steps take a while in a sanitizer build.
  static std::string failureAfter(size_t mark) {
    const std::string entry = "http: panic serving @: ";
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60 * testkit::timeScale());
    while (std::chrono::steady_clock::now() < deadline) {
      std::string log = service->log();
      size_t at = log.find(entry, mark);
      size_t end = at == std::string::npos ? at : log.find('\n', at);
      if (end != std::string::npos) return log.substr(at + entry.size(), end - at - entry.size());
      service->proc.waitForErr(entry, 100);
    }
    return "";
  }
};

// Either order of the two fruits: `want` written for Kiwi first, with "{0}" and "{1}" for the
// first and second fruit's name, gives both bodies that the page may show.
std::vector<std::string> eitherOrder(const std::string& want) {
  std::vector<std::string> bodies;
  for (auto [first, second] : {std::pair{kiwi, fig}, std::pair{fig, kiwi}}) {
    std::string b;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want.compare(i, 3, "{0}") == 0 || want.compare(i, 3, "{1}") == 0) {
        b += want[i + 1] == '0' ? first : second;
        i += 2;
      } else {
        b += want[i];
      }
    }
    bodies.push_back(b);
  }
  return bodies;
}

TEST_F(TemplatePage, WhatTemplatesWrite) {
  struct Case {
    std::string text;
    std::vector<std::string> bodies;  // any one of them
  };
  const std::string padded = std::string(3000 - kiwi.size(), ' ') + kiwi;
  const std::string paddedFig = std::string(3000 - fig.size(), ' ') + fig;
  const std::vector<Case> cases = {
      // fields reach the page byte for byte; the escapers are asked for
      {"{{range .}}{{if ne .Name \"Kiwi\"}}{{.Name}}|{{html .Name}}|{{js .Name}}|{{urlquery "
       ".Img}}{{end}}{{end}}",
       {fig + "|" + figHtml + "|\\u003Cb\\u003EFig\\u003C/b\\u003E \\u0026 \\'Date\\' \\\"x\\\"|" +
        "fig%3F.png"}},
      // dot is the list of two: index and range agree on the order
      {"{{len .}} {{(index . 0).Name}}/{{(index . 1).Name}}={{range $i, $f := .}}{{$i}}{{$f.Name}};"
       "{{end}}{{range .}}{{.Elo}} {{printf \"%05d\" .Elo}} {{end}}",
       eitherOrder("2 {0}/{1}=0{0};1{1};1400 01400 1400 01400 ")},
      {"<ul>\n"
       "{{- /* one item per fruit */}}\n"
       "{{- range $f := .}}\n"
       "  {{- if eq $f.Name \"Kiwi\"}}\n"
       "  <li>kiwi</li>\n"
       "  {{- else if gt $f.Elo 1399.5}}\n"
       "  <li>{{len $f.Img}}</li>\n"
       "  {{- end}}\n"
       "{{- end}}\n"
       "</ul>",
       {"<ul>\n  <li>kiwi</li>\n  <li>8</li>\n</ul>",
        "<ul>\n  <li>8</li>\n  <li>kiwi</li>\n</ul>"}},
      {"{{define \"size\"}}[{{.Name | len}}]{{end -}}\n"
       "{{range .}}{{if eq .Name \"Kiwi\"}}{{continue}}{{end}}{{template \"size\" .}}{{break}}"
       "{{end}}"
       "{{with slice . 2}}x{{else}}none{{end}}{{range slice . 2}}x{{else}}, empty{{end}} "
       "{{block \"foot\" len .}}{{.}} fruits{{end}} {{template \"foot\" 3}}",
       {"[" + std::to_string(fig.size()) + "]none, empty 2 fruits 3 fruits"}},
      {"{{and 1 0}} {{or \"\" \"z\"}} {{not 0}} {{eq 1 2 1}} {{lt 1 1.5}} {{print 1 2 \"a\" "
       "\"b\"}} "
       "{{println \"x\" 1 -}} {{printf \"%q %x %5.1f|%-3d|\" \"a\\\"b\" 255 3.14159 7}} {{-3}} "
       "{{0x1F}} {{'a'}} {{\"\\u00e9\"}} {{`raw\\n`}} {{$x := 1}}{{$x = 2}}{{$x}}",
       {"0 z true true true 1 2ab x 1\n\"a\\\"b\" ff   3.1|7  | -3 31 97 é raw\\n 2"}},
      // more than the response buffer holds: sent in chunks as it is written
      {"{{range .}}{{printf \"%3000s\" .Name}}{{end}}", {padded + paddedFig, paddedFig + padded}},
  };
  for (const Case& c : cases) {
    use(c.text);
    Response r = testkit::get(sock(), "/");
    EXPECT_EQ(r.status, 200) << c.text << "\n" << service->log();
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.chunked, r.body.size() > 2048) << c.text;
    bool known = false;
    for (const std::string& b : c.bodies) known = known || r.body == b;
    EXPECT_TRUE(known) << c.text << "\ngave\n" << r.body;
  }
}

// Line `line` (from 1) of `text` holds `needle`: "LINE:COLUMN" of its first byte.
std::string placeOf(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  size_t lineStart = text.rfind('\n', at);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  size_t line = 1;
  for (size_t i = 0; i < lineStart; ++i) line += text[i] == '\n';
  return std::to_string(line) + ":" + std::to_string(at - lineStart);
}

// A chain of `count` templates: t0 is called with a text of 99 letters and calls itself on
// one letter less until the text is empty, then hands the letters to the next; 100 calls each.
// The last one writes `bottom`, so 1000 templates reach the bottom exactly 100000 calls deep.
std::string chain(int count, const std::string& bottom, const std::string& main) {
  const std::string letters(99, 'a');
  std::string text = main;
  for (int i = 0; i < count; ++i) {
    std::string name = "t" + std::to_string(i);
    std::string next = i + 1 < count
                           ? "{{template \"t" + std::to_string(i + 1) + "\" \"" + letters + "\"}}"
                           : bottom;
    text += "\n{{- define \"" + name + "\"}}{{if .}}{{template \"" + name +
            "\" slice . 1}}{{else}}" + next + "{{end}}{{end}}";
  }
  return text;
}

TEST_F(TemplatePage, FailuresEndTheRequestAndAreLogged) {
  const std::string deeper =
      chain(1000, "{{template \"leaf\" .}}",
            "{{define \"leaf\"}}never{{end}}{{template \"t0\" \"" + std::string(99, 'a') + "\"}}");
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"<p>{{/* note */ }}</p>", "template: vote.html:1: comment ends before closing delimiter"},
      {"<p>\n{{(index . 0).Name", "template: vote.html:2: unclosed action"},
      {"{{range .}}\n<p>{{.Name}}</p>\n", "template: vote.html:3: unexpected EOF"},
      {"{{range .}}\n  <p>{{.name}}</p>{{end}}",
       "template: vote.html:2:7: executing \"vote.html\" at <.name>: can't evaluate field name in "
       "type Fruit"},
      {"{{index . 2}}",
       "template: vote.html:1:2: executing \"vote.html\" at <index . 2>: error calling index: "
       "index out of range: 2 with length 2"},
      {"{{(index . -1).Name}}",
       "template: vote.html:1:3: executing \"vote.html\" at <index . -1>: error calling index: "
       "index out of range: -1"},
      {"{{template \"card\" index . 0}}",
       "template: vote.html:1:11: executing \"vote.html\" at <{{template \"card\" index . 0}}>: "
       "template \"card\" not defined"},
      {"{{range .}}{{if eq .Name \"Kiwi\"}}{{range .}}{{end}}{{end}}{{end}}",
       "template: vote.html:1:41: executing \"vote.html\" at <.>: range can't iterate over {Kiwi "
       "kiwi 1.png 1400}"},
      {"{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\" .}}",
       "template: vote.html:1:28: executing \"loop\" at <{{template \"loop\" .}}>: exceeded "
       "maximum template depth (100000)"},
      {deeper, "template: vote.html:" + placeOf(deeper, "\"leaf\" .") +
                   ": executing \"t999\" at <{{template \"leaf\" .}}>: exceeded maximum template "
                   "depth (100000)"},
      {"{{define \"t\"}}{{if .}}{{template \"t\" slice . 1}}{{template \"t\" slice . 1}}{{end}}"
       "{{end}}{{template \"t\" \"abcdefghijklmnopqrstuvwxyz\"}}",
       "template: vote.html:1:63: executing \"t\" at <slice . 1>: exceeded maximum template steps "
       "(10000000)"},
      {"{{define \"d\"}}{{template \"d\" print . .}}{{end}}{{template \"d\" \"x\"}}",
       "template: vote.html:1:29: executing \"d\" at <print . .>: exceeded maximum template memory "
       "(67108864 bytes)"},
  };
  for (const Case& c : cases) {
    use(c.text);
    size_t mark = service->log().size();
    EXPECT_EQ(testkit::exchange(sock(), pageRequest, 60000), "") << c.message;
    EXPECT_EQ(failureAfter(mark), c.message);
  }

  // Past the response buffer, the head and what was written have gone out before the failure;
  // the answer then breaks off without its last chunk.
  use("{{printf \"%3000s\" \"x\"}}{{index . 2}}");
  size_t mark = service->log().size();
  std::string cut = testkit::exchange(sock(), pageRequest);
  EXPECT_EQ(cut.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << cut.substr(0, 200);
  EXPECT_NE(cut.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(cut.find(std::string(2000, ' ')), std::string::npos);
  EXPECT_NE(cut.substr(cut.size() - 5), "0\r\n\r\n");
  EXPECT_EQ(failureAfter(mark),
            "template: vote.html:1:25: executing \"vote.html\" at <index . 2>: error calling "
            "index: index out of range: 2 with length 2");

  // Every failure ended its own request only.
  EXPECT_EQ(testkit::get(sock(), "/health").body, "healthy");
  EXPECT_TRUE(service->proc.running());
}

// Waits until the response head has arrived on `fd` and returns it, leaving it unread.
std::string peekHead(int fd) {
  std::string seen;
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30 * testkit::timeScale());
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) break;
    seen.assign(buf, size_t(n));
    if (size_t end = seen.find("\r\n\r\n"); end != std::string::npos) return seen.substr(0, end);
  }
  ADD_FAILURE() << "no response head: " << seen;
  return seen;
}

// A visitor who leaves after the head: the page's next write fails, and that failure, not the
// depth limit that the template would reach 100 MB later, ends the request.
TEST_F(TemplatePage, AVisitorWhoLeavesStopsThePage) {
  use("{{define \"w\"}}" + std::string(1000, '.') + "{{template \"w\"}}{{end}}{{template \"w\"}}");
  size_t mark = service->log().size();
  int fd = testkit::connectUnix(sock());
  ASSERT_GE(fd, 0);
  testkit::sendAll(fd, pageRequest);
  EXPECT_EQ(peekHead(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  close(fd);
  EXPECT_EQ(failureAfter(mark), "write unix " + sock() + "->@: write: broken pipe");
  EXPECT_EQ(testkit::get(sock(), "/health").body, "healthy");
}

// When Kiwi is drawn first the page goes 100000 calls deep and writes 2 MB at the bottom, more
// than the socket holds: its handler then waits mid-write, all its calls still open, until the
// visitor reads. Meanwhile other connections get their health answers and pages.
TEST_F(TemplatePage, DeepPageHeldMidWriteWhileOthersAreServed) {
  const std::string bottom = "{{printf \"%1000000s\" \"\"}}{{printf \"%1000000s\" \"bottom\"}}";
  use(chain(1000, bottom,
            "{{if eq (index . 0).Name \"Kiwi\"}}{{template \"t0\" \"" + std::string(99, 'a') +
                "\"}}{{else}}quick{{end}}"));
  const std::string deepBody = std::string(1999994, ' ') + "bottom";
  const size_t mark = service->log().size();

  int deep = -1;
  for (int attempt = 0; attempt < 40 && deep < 0; ++attempt) {
    int fd = testkit::connectUnix(sock());
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, pageRequest);
    std::string head = peekHead(fd);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      deep = fd;
    } else {
      EXPECT_EQ(testkit::readResponse(fd).body, "quick");
      close(fd);
    }
  }
  ASSERT_GE(deep, 0) << "Kiwi was never drawn first in 40 pages";

  bool quickServed = false;
  for (int i = 0; i < 40 && !quickServed; ++i) {
    EXPECT_EQ(testkit::get(sock(), "/health").body, "healthy");
    Response r = testkit::get(sock(), "/");
    EXPECT_EQ(r.status, 200);
    quickServed = r.body == "quick";
    if (!quickServed) {
      EXPECT_EQ(r.body, deepBody);
    }
  }
  EXPECT_TRUE(quickServed) << "Kiwi was drawn first in 40 pages running";
  // The held page has not been written out: its handler is still at the bottom of its calls.
  int queued = 0;
  ASSERT_EQ(ioctl(deep, FIONREAD, &queued), 0);
  EXPECT_LT(size_t(queued), deepBody.size());

  Response held = testkit::readResponse(deep);
  close(deep);
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, deepBody);
  EXPECT_EQ(service->log().find("http: panic serving", mark), std::string::npos) << service->log();
}

}  // namespace
