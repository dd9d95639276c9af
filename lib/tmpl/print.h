// Printed forms of values, the printf formatter and the escapers: what an action writes and
// what print, printf, println, html, js and urlquery build. Every function here is pure and
// may run on any thread; each appends to `out` and leaves what it held before in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tmpl/tmpl.h"

namespace tmpl {

// Thrown by the appenders that take a `limit` once `out` has grown past it, so that an
// execution stops at its memory budget instead of building the whole result first. What they
// appended before throwing stays in `out`.
struct TooLarge {};

// Appends the plain printed form of `v`: a text unchanged, an integer in decimal, a float in
// its shortest form that reads back as the same number ("NaN", "+Inf", "-Inf"), "true"/"false",
// "<nil>",
// "<func>", a list as "[a b]", a map as "map[k:v ...]" in key order, a record as "{f1 f2}".
void appendPrinted(std::string& out, const Value& v);

// Appends print's result over `count` values: their printed forms, with a space between two
// neighbours of which neither is a text ("1 2", but "a1"). Throws TooLarge once `out` is
// longer than `limit` after a value.
void appendSprint(std::string& out, const Value* const* args, size_t count, size_t limit);

// Appends printf's result: `format` with each verb ("%d", "%5.2f", "%-8s", "%q", "%x", "%v",
// "%+v", "%%", widths and precisions from "*") replaced by the next of the `count`
// values. Mismatches are written into the output, not raised: "%!d(string=x)" for a wrong
// kind, "%!d(MISSING)", "%!(NOVERB)", "%!(EXTRA int=1)", "%!(BADWIDTH)" and "%!(BADPREC)" (a
// width or precision beyond maxFormatWidth). Throws TooLarge once `out` is longer than
// `limit` between two pieces of the format, or at the end.
void appendPrintf(std::string& out, std::string_view format, const Value* const* args, size_t count,
                  size_t limit);

// Appends `text` in double quotes, with backslash escapes for the quote, the backslash,
// control characters, bytes that are not UTF-8 ("\xff") and invisible code points ("\u2028");
// the form of a name in the engine's messages. quoted() gives it as a text of its own.
void appendQuoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// The escapers. Each appends `text` escaped, copying the runs that need no escape whole, and
// throws TooLarge once `out`, before the next character it is about to write, is longer than
// `limit`: a result may end past the limit by its last character's escape, no further.
// html: the double quote, apostrophe, "&", "<" and ">" become "&#34;", "&#39;", "&amp;",
// "&lt;" and "&gt;", NUL becomes U+FFFD, every other byte is copied.
void appendHtml(std::string& out, std::string_view text, size_t limit);
// js: safe inside a quoted JavaScript string and inside an HTML script element; "\\", "\'" and
// "\"" for the backslash and the quotes; "\u003C"-style escapes for "<", ">", "&", "=", "`",
// control characters, U+0080 to U+009F, U+2028 and U+2029; "\u00XX" for a byte that is not
// UTF-8.
void appendJs(std::string& out, std::string_view text, size_t limit);
// urlquery: letters, digits, "-", "_", "." and "~" copied, a space as "+", every other byte as
// "%XX" with capital hex digits.
void appendUrlquery(std::string& out, std::string_view text, size_t limit);

}  // namespace tmpl
