/*
 * Runs decodeForm over a table of texts, comparing the fields and the exact error text of each,
 * then once on a form that already holds a field.
 */
#include "http/form.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

struct Case {
  std::string_view text;
  http::Form fields;
  std::string error;
};

// An error does not mean an empty form: "k=%zz&k=kiwi" yields both an error and a field. In the
// row with %00 the s suffix keeps the zero byte in the expected value, which a plain literal would
// end at. In the row with a quote after the percent sign, %41 decodes, the next escape fails, and
// the quote comes back with a backslash before it.
const Case cases[] = {
    {"", {}, ""},
    {"contestant=apple", {{"contestant", "apple"}}, ""},
    {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, ""},
    {"&&a=1&&", {{"a", "1"}}, ""},
    {"flag", {{"flag", ""}}, ""},
    {"=v&k=", {{"", "v"}, {"k", ""}}, ""},
    {"k=a=b", {{"k", "a=b"}}, ""},
    {"two+words=blood+orange", {{"two words", "blood orange"}}, ""},
    {"k=blood%20orange%2b%26%3D", {{"k", "blood orange+&="}}, ""},
    {"k=%E2%9C%93%00", {{"k", "\xE2\x9C\x93\0"s}}, ""},
    {"k=a;b&k=c", {{"k", "c"}}, "invalid semicolon separator in query"},
    {";", {}, "invalid semicolon separator in query"},
    {"k=%zz&k=kiwi", {{"k", "kiwi"}}, "invalid URL escape \"%zz\""},
    {"k%g1=v&x=1", {{"x", "1"}}, "invalid URL escape \"%g1\""},
    {"k=ok%4", {}, "invalid URL escape \"%4\""},
    {"k=%", {}, "invalid URL escape \"%\""},
    {"k=%41%\"x", {}, "invalid URL escape \"%\\\"x\""},
    // The first error wins; every sound piece around the bad ones stays, in text order.
    {"a=1&k=%zz&b=2;&c=3", {{"a", "1"}, {"c", "3"}}, "invalid URL escape \"%zz\""},
    {"b=2;&k=%zz&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
};

TEST(DecodeForm, Cases) {
  for (const Case& c : cases) {
    // Fresh for each case, because decodeForm appends and never clears.
    http::Form got;
    std::string error = http::decodeForm(c.text, got);
    EXPECT_EQ(got, c.fields) << "text: " << c.text;
    EXPECT_EQ(error, c.error) << "text: " << c.text;
  }
}

// Uses the same key on both sides, so replacing or merging the earlier field would show.
TEST(DecodeForm, AppendsToWhatIsThere) {
  http::Form form = {{"contestant", "from the body"}};
  EXPECT_EQ(http::decodeForm("contestant=from+the+query", form), "");
  EXPECT_EQ(form, (http::Form{{"contestant", "from the body"}, {"contestant", "from the query"}}));
}

}  // namespace
