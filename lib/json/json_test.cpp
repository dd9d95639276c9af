/*
 * Feeds tables of inputs to the JSON parser, the record readers, the key match and the text
 * quoting, and compares each result as plain text. Parsing yields a flat array of nodes addressed
 * by index, with the root at 0. The shape tests turn that array back into text with `dump`, the
 * syntax tests turn a thrown error into its message with `parseError`, and the record tests go
 * through `readAs`, which reads one value from inside a small array. Cases share no state, so rows
 * can be added or reordered freely.
 */
#include "json/json.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes the tree back as compact JSON, walking it only through the public helpers, so that a
// wrong `next` or `count` shows up as a wrong shape.
std::string dump(const json::Document& doc, uint32_t node) {
  // Recurses once per nesting level, so it suits only shallow documents; the deep nesting test
  // looks at the nodes directly instead.
  switch (doc.nodes[node].kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::False:
      return "false";
    case json::Kind::True:
      return "true";
    case json::Kind::Number:
      // A number is printed in the spelling it was parsed from, with no conversion, so 2e+2 must
      // come back as 2e+2 and not as 200.
      return std::string(json::text(doc, node));
    case json::Kind::String:
      return text::quote(json::text(doc, node));
    case json::Kind::Array: {
      std::string out = "[";
      json::forEachElement(doc, node, [&](uint32_t e) {
        // A length above 1 means that something follows the bracket, since every dumped value has
        // at least one character. For [1,2] the text is "[" before the first element, so no comma,
        // and "[1" before the second.
        if (out.size() > 1) out += ",";
        out += dump(doc, e);
      });
      return out + "]";
    }
    case json::Kind::Object: {
      std::string out = "{";
      json::forEachMember(doc, node, [&](std::string_view key, uint32_t v) {
        if (out.size() > 1) out += ",";
        // Members are written in the order visited and without merging, so a repeated key shows up
        // twice.
        out += text::quote(key) + ":" + dump(doc, v);
      });
      return out + "}";
    }
  }
  // Reached only by a kind outside the enumerators above; the odd text then fails the comparison,
  // where running off the end would be undefined behaviour.
  return "?";
}

// Gives the message of a failed parse. Accepted input gives "(parsed)", which matches no expected
// message, so a parser that is too lenient fails with a readable difference.
std::string parseError(std::string_view text) {
  try {
    json::parse(text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(parsed)";
}

// Blanks around tokens vanish, while number spellings, member order and repeated keys survive. The
// 20-digit number is beyond the int64 range and still parses, because range is checked only when a
// reader converts it.
TEST(Parse, ValidTextsKeepTheirShape) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"null", "null"},
      {" \t\r\n[ ]\r\n", "[]"},
      {"{}", "{}"},
      {"true", "true"},
      {"[false,true,null]", "[false,true,null]"},
      {"[1,-0,0.5,1e10,-1.5E-3,2e+2,12345678901234567890]",
       "[1,-0,0.5,1e10,-1.5E-3,2e+2,12345678901234567890]"},
      {R"({ "a" : 1 , "a" : [ 2 ] })", R"({"a":1,"a":[2]})"},
      {R"([[[]],{"x":[{},{"y":null}]},"z"])", R"([[[]],{"x":[{},{"y":null}]},"z"])"},
      {R"([{"name":"apple","img":"a.png","elo":1400},null])",
       R"([{"name":"apple","img":"a.png","elo":1400},null])"},
      {R"({"":""})", R"({"":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    json::Document doc = json::parse(c.in);
    EXPECT_EQ(dump(doc, 0), c.want);
    // `next` is the index just past a node and all its descendants; for the root that is the end
    // of the whole array.
    EXPECT_EQ(doc.nodes[0].next, doc.nodes.size());
  }
}

TEST(Parse, StringsAreDecoded) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"caf\xC3\xA9 \xF0\x9F\x8D\x8E\x7F\"", "caf\xC3\xA9 \xF0\x9F\x8D\x8E\x7F"},
      {R"("\ud83c\udf4e")", "\xF0\x9F\x8D\x8E"},
      // Unpaired surrogates.
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud83c\udf4e")", "\xEF\xBF\xBD\xF0\x9F\x8D\x8E"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      // Invalid UTF-8: each bad byte becomes one U+FFFD.
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\xAC\xE2\"", "\xE2\x82\xAC\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Inputs hold raw control and broken UTF-8 bytes, so the trace shows them quoted.
    SCOPED_TRACE(text::quote(c.in));
    json::Document doc = json::parse(c.in);
    ASSERT_EQ(doc.nodes[0].kind, json::Kind::String);
    // The comparison goes by length, so a zero byte counts. That case builds its expected view
    // with an explicit length, as a view of the bare literal would end at the zero and be empty.
    EXPECT_EQ(json::text(doc, 0), c.want);
  }
  // Keys are decoded the same way, and several decoded strings live side by side.
  json::Document doc = json::parse(R"({"N\u0041ME":"x\ty","b":"\u00e9"})");
  // The decoded tab is escaped again by `dump`, while é, sent as an escape, comes out as the
  // letter itself.
  EXPECT_EQ(dump(doc, 0), R"({"NAME":"x\ty","b":"é"})");
}

TEST(Parse, SyntaxErrorsNameTheCharacterAndThePlace) {
  // Input that stops too soon has no offending character, so all such cases share this text
  // without a position.
  const std::string eof = "unexpected end of JSON input";
  struct Case {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"", eof},
      {" \n\t", eof},
      {"[", eof},
      {"[1,", eof},
      {"{", eof},
      {R"({"a")", eof},
      {R"({"a":)", eof},
      {R"({"a":1)", eof},
      {R"("abc)", eof},
      {R"("\)", eof},
      {R"("\u12)", eof},
      {"tru", eof},
      {"-", eof},
      {"1.", eof},
      {"1e", eof},
      {"1e+", eof},
      {"\xEF\xBB\xBF[]",
       "syntax error at line 1, column 1: unexpected '\\ufeff' where a value should start"},
      {"[1,]", "syntax error at line 1, column 4: unexpected ']' where a value should start"},
      {R"({"a":1,})",
       R"(syntax error at line 1, column 8: unexpected '}' where an object key should start (expecting '"'))"},
      {R"({1:2})",
       R"(syntax error at line 1, column 2: unexpected '1' where an object key should start (expecting '"' or '}'))"},
      {R"({"a" 1})",
       "syntax error at line 1, column 6: unexpected '1' after an object key (expecting ':')"},
      {"[1 2]",
       "syntax error at line 1, column 4: unexpected '2' after an array element (expecting ',' or "
       "']')"},
      {R"({"a":1 "b":2})",
       R"(syntax error at line 1, column 8: unexpected '"' after an object member (expecting ',' or '}'))"},
      {"[] x", "syntax error at line 1, column 4: unexpected 'x' after the top-level value"},
      {"01", "syntax error at line 1, column 2: unexpected '1' after the top-level value"},
      {"[\n1,\n  // note\n2]",
       "syntax error at line 3, column 3: unexpected '/' where a value should start"},
      {"[]\n/* */", "syntax error at line 2, column 1: unexpected '/' after the top-level value"},
      {"\"a\tb\"",
       "syntax error at line 1, column 3: unexpected '\\t' in a string (control characters must be "
       "escaped)"},
      {"\"a\nb\"",
       "syntax error at line 1, column 3: unexpected '\\n' in a string (control characters must be "
       "escaped)"},
      {R"("\x")",
       R"(syntax error at line 1, column 3: unexpected 'x' after '\' in a string (expecting an escape letter))"},
      {R"("\'")",
       R"(syntax error at line 1, column 3: unexpected '\'' after '\' in a string (expecting an escape letter))"},
      {R"("\u12g4")",
       R"(syntax error at line 1, column 6: unexpected 'g' in a \u escape of a string (expecting a hex digit))"},
      {R"("\ud800\u12")",
       R"(syntax error at line 1, column 12: unexpected '"' in a \u escape of a string (expecting a hex digit))"},
      {R"("\ud800\uzzzz")",
       R"(syntax error at line 1, column 10: unexpected 'z' in a \u escape of a string (expecting a hex digit))"},
      {"trux", "syntax error at line 1, column 4: unexpected 'x' in literal true (expecting 'e')"},
      {"nULL", "syntax error at line 1, column 2: unexpected 'U' in literal null (expecting 'u')"},
      {"NaN", "syntax error at line 1, column 1: unexpected 'N' where a value should start"},
      {"-x",
       "syntax error at line 1, column 2: unexpected 'x' after '-' in a number (expecting a "
       "digit)"},
      {"1.e5",
       "syntax error at line 1, column 3: unexpected 'e' after the decimal point of a number "
       "(expecting a digit)"},
      {"1e+x",
       "syntax error at line 1, column 4: unexpected 'x' in the exponent of a number (expecting a "
       "digit)"},
      {"+1", "syntax error at line 1, column 1: unexpected '+' where a value should start"},
      {".5", "syntax error at line 1, column 1: unexpected '.' where a value should start"},
      {"'a'", "syntax error at line 1, column 1: unexpected '\\'' where a value should start"},
      {"\v[]", "syntax error at line 1, column 1: unexpected '\\x0b' where a value should start"},
      {"[\f]", "syntax error at line 1, column 2: unexpected '\\x0c' where a value should start"},
      {"\xC2\xA0[]",
       "syntax error at line 1, column 1: unexpected '\\u00a0' where a value should start"},
      {"[\xFF]", "syntax error at line 1, column 2: unexpected '\\xff' where a value should start"},
      {std::string_view("[\0]", 3),
       "syntax error at line 1, column 2: unexpected '\\x00' where a value should start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::quote(c.in));
    EXPECT_EQ(parseError(c.in), c.want);
  }
}

// Parsing with one call per level would need 200000 frames here, so this holds the parser to
// keeping its open containers off the call stack.
TEST(Parse, DeepNestingNeedsNoDeepStack) {
  std::string deep(200000, '[');
  // With every bracket still open, the error path too must cope with the full depth.
  EXPECT_EQ(parseError(deep), "unexpected end of JSON input");
  deep += std::string(200000, ']');
  json::Document doc = json::parse(deep);
  // Each array takes one node, so indexes run from 0 to 199999, outermost first.
  EXPECT_EQ(doc.nodes.size(), 200000u);
  EXPECT_EQ(doc.nodes[0].next, 200000u);
  // The last array but one holds just the innermost, which is empty.
  EXPECT_EQ(doc.nodes[199998].count, 1u);
  EXPECT_EQ(doc.nodes[199999].count, 0u);
}

// Reads `value` as the member "elo" (or `key`) of a Fruit; gives the result or the error text.
template <typename T, typename Read>
std::string readAs(std::string_view value, T start, Read read, std::string_view key = "elo") {
  // The brackets make the value the first element of an array: the array is node 0 and the value
  // node 1, the index passed to the reader.
  std::string text = "[" + std::string(value) + "]";
  json::Document doc = json::parse(text);
  // The target starts with a known value, so a reader that leaves it alone, as for null, is told
  // apart from one that stores something.
  T out = start;
  try {
    read(doc, 1, out, "Fruit", key);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // The choice must be made at compile time, since std::to_string has no overload for a string.
  // The "=" marks a result, so an empty string gives "=" and cannot be mistaken for an error text.
  if constexpr (std::is_same_v<T, std::string>) {
    return "=" + out;
  } else {
    return "=" + std::to_string(out);
  }
}

// The limits are tried at both ends and one step past each. The spelling decides as well as the
// value: 14e2 equals 1400 but is refused, as is any number with a fraction or an exponent.
TEST(Records, Int64AcceptsOnlyWholeNumbersInRange) {
  struct Case {
    std::string_view value, want;
  } cases[] = {
      {"1400", "=1400"},
      {"-0", "=0"},
      {"null", "=7"},
      {"9223372036854775807", "=9223372036854775807"},
      {"-9223372036854775808", "=-9223372036854775808"},
      {"9223372036854775808",
       R"(cannot read number 9223372036854775808 in key "elo" of Fruit as int64)"},
      {"-9223372036854775809",
       R"(cannot read number -9223372036854775809 in key "elo" of Fruit as int64)"},
      {"1400.0", R"(cannot read number 1400.0 in key "elo" of Fruit as int64)"},
      {"14e2", R"(cannot read number 14e2 in key "elo" of Fruit as int64)"},
      {"1E0", R"(cannot read number 1E0 in key "elo" of Fruit as int64)"},
      {R"("1400")", R"(cannot read string in key "elo" of Fruit as int64)"},
      {"true", R"(cannot read boolean true in key "elo" of Fruit as int64)"},
      {"[]", R"(cannot read array in key "elo" of Fruit as int64)"},
      {"{}", R"(cannot read object in key "elo" of Fruit as int64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // No other row yields 7, so "=7" proves that null left the target as it was.
    EXPECT_EQ(readAs<int64_t>(c.value, 7, json::readInt64), c.want);
  }
}

TEST(Records, StringAcceptsStringsAndNull) {
  struct Case {
    std::string_view value, key, want;
  } cases[] = {
      {R"("apple")", "name", "=apple"},
      {R"("")", "name", "="},
      {"null", "name", "=before"},
      {"12", "name", R"(cannot read number 12 in key "name" of Fruit as string)"},
      {"false", "NaMe", R"(cannot read boolean false in key "NaMe" of Fruit as string)"},
      {"{}", "i\nmg", R"(cannot read object in key "i\nmg" of Fruit as string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The type is named because "before" would otherwise deduce a character pointer. The key goes
    // into the error in the case given, with its line feed escaped.
    EXPECT_EQ(readAs<std::string>(c.value, "before", json::readString, c.key), c.want);
  }
}

TEST(Records, KeysMatchWithoutAsciiCase) {
  struct Case {
    std::string_view key;
    bool want;
  } cases[] = {
      {"name", true},   {"NAME", true},   {"nAmE", true},         {"nam", false},
      {"names", false}, {"name ", false}, {"n\xC3\xA1me", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::quote(c.key));
    // The whole key has to match, so a missing letter, an extra one or a trailing space each fail.
    EXPECT_EQ(json::keyMatches(c.key, "name"), c.want);
  }
  // Only ASCII letters fold: '@' (0x40) and '`' (0x60) differ by the case bit but are not letters.
  EXPECT_FALSE(json::keyMatches("@", "`"));
  // These two sit just past 'Z' and 'z' (0x5B and 0x7B), so they test the upper end of the letter
  // range as the pair above tests the lower.
  EXPECT_FALSE(json::keyMatches("[", "{"));
}

// Unlike the log's escape, quoting uses short forms such as \n and lower-case hex digits.
// Well-formed UTF-8 stays, and a stray byte is escaped alone.
TEST(Records, QuoteEscapesWhatCannotBeShown) {
  EXPECT_EQ(text::quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(text::quote("\n\t\r\x01\x7F"), R"("\n\t\r\x01\x7f")");
  EXPECT_EQ(text::quote("caf\xC3\xA9\xFF"), "\"caf\xC3\xA9\\xff\"");
}

}  // namespace
