// The escapers' size limit, where it bites: an escaper fails once the output, before the next
// character it is about to write, is past the limit, so a result may end beyond the limit by
// its last character's escape and no further. The memory budget of an execution rests on it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tmpl/print.h"

namespace {

using namespace std::literals;
using Escaper = void (*)(std::string&, std::string_view, size_t);

struct Case {
  const char* escaper;
  std::string before;  // already in the output
  std::string_view text;
  size_t limit;
  bool fails;
  std::string out;  // when it does not fail
};

TEST(Escapers, FailOnlyWhenTheOutputBeforeACharacterIsPastTheLimit) {
  const Case cases[] = {
      // the output before "c" is 2 bytes
      {"html", "", "abc", 1, true, ""},
      {"html", "", "abc", 2, false, "abc"},
      // the escape of the last character may carry the output past the limit
      {"html", "", "a<", 0, true, ""},
      {"html", "", "a<", 1, false, "a&lt;"},
      // and so may the escape of a character before a safe one, up to the safe one
      {"html", "", "<a", 3, true, ""},
      {"html", "", "<a", 4, false, "&lt;a"},
      {"html", "", "a\0b"sv, 3, true, ""},
      {"html", "", "a\0b"sv, 4, false,
       "a\xEF\xBF\xBD"
       "b"},
      // what the output held before counts
      {"html", "xxxx", "a", 3, true, ""},
      {"html", "xxxx", "a", 4, false, "xxxxa"},
      {"html", "xxxx", "", 0, false, "xxxx"},
      // js counts characters, not bytes: "é" is one, copied as its two bytes
      {"js", "",
       "\xC3\xA9"
       "a",
       1, true, ""},
      {"js", "",
       "\xC3\xA9"
       "a",
       2, false,
       "\xC3\xA9"
       "a"},
      {"js", "", "a=b", 6, true, ""},
      {"js", "", "a=b", 7, false, "a\\u003Db"},
      {"js", "", "ab\xFF", 1, true, ""},
      {"js", "", "ab\xFF", 2, false, "ab\\u00FF"},
      {"urlquery", "", "a b", 1, true, ""},
      {"urlquery", "", "a b", 2, false, "a+b"},
      {"urlquery", "", "a/b", 3, true, ""},
      {"urlquery", "", "a/b", 4, false, "a%2Fb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.escaper << " of " << testing::PrintToString(std::string(c.text)) << " after "
                 << c.before.size() << " bytes, limit " << c.limit);
    std::string_view name = c.escaper;
    Escaper escape = name == "html" ? tmpl::appendHtml
                     : name == "js" ? tmpl::appendJs
                                    : tmpl::appendUrlquery;
    std::string out = c.before;
    bool failed = false;
    try {
      escape(out, c.text, c.limit);
    } catch (const tmpl::TooLarge&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.fails);
    if (!c.fails) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
