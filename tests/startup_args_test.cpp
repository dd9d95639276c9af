// The command line from outside: usage text, messages, their streams and the exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "testkit.h"

namespace {

// `program` must be the name the process was started under, as the text repeats it verbatim. The
// comparison is exact, so the tabs, the order of the options and the defaults all count.
std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -database-path string\n"
         "    \tPath to the SQLite database (default \"/tmp/pairbooth.db\")\n"
         "  -fruits string\n"
         "    \tPath to the fruits file (default \"/dev/null\")\n"
         "  -socket-path string\n"
         "    \tPath to the Unix socket (default \"/tmp/pairbooth.sock\")\n"
         "  -template string\n"
         "    \tPath to the template directory\n"
         "  -users string\n"
         "    \tComma-separated list of users for ACL\n";
}

// The table below expects these two on standard output with status 1, whereas flag errors go to
// standard error with status 2.
const std::string noUsers = "You must specify at least one user with --users\n";
const std::string noTemplate = "You must specify a template directory with --template\n";

TEST(CommandLine, EndsBeforeStartUpWithTheRightStreamsAndStatus) {
  testkit::TempDir dir;
  const std::string db = dir / "never.db", sock = dir / "never.sock";
  const std::string u = usage(testkit::binary());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: what follows the "starting server..." line
  };
  // An option without "=" takes the next argument even if it starts with a dash: in "-users
  // -template /srv/page" the user list is "-template", and "/srv/page" then ends option parsing,
  // so the template is missing. "--", "-", an empty argument and a plain word end parsing in the
  // same way. Errors and help act at the first one met, so "--help" before "--frobnicate" gives 0
  // and the reverse order gives 2.
  const Case cases[] = {
      {{}, 1, noUsers, ""},
      {{"-users="}, 1, noUsers, ""},
      {{"-template=/srv/page"}, 1, noUsers, ""},  // users is checked first
      {{"-users", "-template", "/srv/page"}, 1, noTemplate, ""},
      {{"--users=a", "--", "-template", "/srv/page"}, 1, noTemplate, ""},
      {{"--users=a", "stray", "-template=/srv/page"}, 1, noTemplate, ""},
      {{"--users=a", "-", "-template=/srv/page"}, 1, noTemplate, ""},
      {{"--users=a", "", "-template=/srv/page"}, 1, noTemplate, ""},
      {{"--users=a", "--template="}, 1, noTemplate, ""},
      {{"--users=a", "-template=/t", "-template="}, 1, noTemplate, ""},  // the last value counts
      {{"-h"}, 0, "", u},
      {{"--help"}, 0, "", u},
      {{"-h=1"}, 0, "", u},
      {{"-users=a", "-template=/t", "--help", "--frobnicate"}, 0, "", u},
      {{"--frobnicate"}, 2, "", "flag provided but not defined: -frobnicate\n" + u},
      {{"-frobnicate=1", "-h"}, 2, "", "flag provided but not defined: -frobnicate\n" + u},
      {{"-Users=a"}, 2, "", "flag provided but not defined: -Users\n" + u},
      {{"---users=a"}, 2, "", "bad flag syntax: ---users=a\n" + u},
      {{"-=a"}, 2, "", "bad flag syntax: -=a\n" + u},
      {{"--=a"}, 2, "", "bad flag syntax: --=a\n" + u},
      {{"-users=a", "-template"}, 2, "", "flag needs an argument: -template\n" + u},
  };
  for (auto& c : cases) {
    std::string shown;
    // The brackets keep empty arguments visible in a failure message.
    for (auto& a : c.args) shown += "[" + a + "]";
    auto args = c.args;
    // Given first, so that an option of the row wins; they show that nothing was touched.
    args.insert(args.begin(), {"-database-path", db, "-socket-path", sock});
    auto p = testkit::start(testkit::binary(), args);
    EXPECT_EQ(p.wait(), c.status) << shown;
    EXPECT_EQ(p.out(), c.out) << shown;
    std::string err = p.err();
    size_t firstEnd = err.find('\n');
    // Without a newline, firstEnd + 1 would wrap to 0 and the last check would compare the whole
    // text.
    ASSERT_NE(firstEnd, std::string::npos) << shown;
    // The first line carries a time and is matched by pattern; what follows has none and is
    // compared byte for byte.
    EXPECT_TRUE(testkit::isLogLine(err.substr(0, firstEnd), "", "starting server..."))
        << shown << "\n"
        << err;
    EXPECT_EQ(err.substr(firstEnd + 1), c.err) << shown;
  }
  // One check after the loop is enough, since the rows share both paths and none of them overrides
  // either.
  EXPECT_NE(access(db.c_str(), F_OK), 0) << "a database file was made";
  EXPECT_NE(access(sock.c_str(), F_OK), 0) << "a socket file was made";
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  // The same binary runs each time and only argv[0] changes, so the usage text has to come from
  // there and not from the real path. The last name has a space, to show that it is neither quoted
  // nor cut.
  for (std::string argv0 : {"pairbooth", "./bin/pb", "/some where/else"}) {
    testkit::ProcOptions o;
    o.argv0 = argv0;
    auto p = testkit::start(testkit::binary(), {"-frobnicate"}, o);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.err().substr(p.err().find('\n') + 1),
              "flag provided but not defined: -frobnicate\n" + usage(argv0));
  }
}

// Log times are local: the same moment shows differently under two time zones.
TEST(CommandLine, LogTimeIsLocal) {
  struct Case {
    std::string tz;
    long offsetSeconds;
  };
  // The sign in a POSIX TZ value is reversed: "<+14>-14" is 14 hours ahead of UTC, or +50400
  // seconds, and "<-0930>+9:30" is 9.5 hours behind, or -34200. The part in angle brackets is only
  // the zone's name.
  const Case cases[] = {{"UTC", 0}, {"<+14>-14", 14 * 3600}, {"<-0930>+9:30", -(9 * 3600 + 1800)}};
  for (auto& c : cases) {
    testkit::ProcOptions o;
    o.env = {"TZ=" + c.tz};
    // The two clock readings bracket the process. Log times have whole seconds, as these do, so
    // the bounds below include equality.
    time_t before = time(nullptr);
    auto p = testkit::start(testkit::binary(), {"-h"}, o);
    ASSERT_EQ(p.wait(), 0);
    time_t after = time(nullptr);
    std::string first = testkit::lines(p.err()).at(0);
    // Zeroed first because strptime sets only the fields its format names; it leaves the message
    // after the time unread.
    struct tm shown {};
    ASSERT_NE(strptime(first.c_str(), "%Y/%m/%d %H:%M:%S", &shown), nullptr) << first;
    // timegm reads the local fields as if they were UTC, and taking off the offset gives the real
    // moment. At 12:00 UTC the +14 zone shows 02:00 of the next day, and 14 hours less is 12:00
    // again.
    time_t asUtc = timegm(&shown) - c.offsetSeconds;
    EXPECT_GE(asUtc, before) << c.tz << ": " << first;
    EXPECT_LE(asUtc, after) << c.tz << ": " << first;
  }
}

}  // namespace
