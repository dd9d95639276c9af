// Runs every example of docs/templates.md, so the operator's guide cannot drift from the engine.
// An example is a "```template" block followed by an "```output" or "```error" block; the
// text of a block is its lines joined by line breaks, without a final one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tmpl/tmpl.h"

namespace {

using tmpl::Value;

// kind is whatever follows the opening backticks, and line is the 1-based number of that opening
// line, for failure messages.
struct Block {
  std::string kind;
  std::string text;
  int line;
};

std::vector<Block> fencedBlocks(const std::string& path) {
  std::ifstream in(path);
  // A fatal ASSERT needs a void function, so an unreadable file is recorded here and yields no
  // blocks.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<Block> blocks;
  std::string line;
  int number = 0;
  // Points into blocks, which grows only while this is null, so a reallocation cannot leave it
  // dangling.
  Block* open = nullptr;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    ++number;
    if (!open && line.rfind("```", 0) == 0 && line.size() > 3) {
      blocks.push_back({line.substr(3), "", number});
      open = &blocks.back();
      lines.clear();
    } else if (open && line == "```") {
      // The break goes before each line but the first: "a" and "b" give "a\nb", and an empty block
      // gives "".
      for (size_t i = 0; i < lines.size(); ++i) open->text += (i ? "\n" : "") + lines[i];
      open = nullptr;
    } else if (open) {
      // Only a bare fence closes a block, so a line such as "```output" inside an open one is kept
      // as content.
      lines.push_back(line);
    }
  }
  EXPECT_EQ(open, nullptr) << "a fenced block is not closed";
  return blocks;
}

Value fruit(const char* name, const char* img) {
  return tmpl::record("Fruit", {{"Name", Value{std::string(name)}},
                                {"Img", Value{std::string(img)}},
                                {"Elo", Value{int64_t(1400)}}});
}

TEST(Docs, EveryExampleOfTheTemplateGuideHolds) {
  auto blocks = fencedBlocks(std::string(PB_SOURCE_DIR) + "/docs/templates.md");
  const Value data = tmpl::list({fruit("Apple", "apple.jpg"), fruit("Cherry", "cherry.jpg")});
  bool any = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].kind != "template") continue;
    // Fatal, because the next block is read right after.
    ASSERT_LT(i + 1, blocks.size()) << "line " << blocks[i].line << ": template without a result";
    const Block& want = blocks[i + 1];
    ASSERT_TRUE(want.kind == "output" || want.kind == "error")
        << "line " << want.line << ": expected an output or error block";
    any = true;
    // Declared outside the try so that text written before a failure survives it; an error example
    // compares only the message.
    std::string out, error;
    try {
      auto t = tmpl::parse("vote.html", blocks[i].text);
      tmpl::execute(t, "vote.html", data, [&](std::string_view s) { out.append(s); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (want.kind == "output") {
      // Checked before the text, so an unexpected failure shows its own message as well as the
      // output mismatch.
      EXPECT_EQ(error, "") << "line " << blocks[i].line;
      EXPECT_EQ(out, want.text) << "line " << blocks[i].line;
    } else {
      EXPECT_EQ(error, want.text) << "line " << blocks[i].line;
    }
  }
  // Without this, a guide with no template blocks would pass with nothing checked.
  EXPECT_TRUE(any) << "the guide holds no examples";
}

}  // namespace
