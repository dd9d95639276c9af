// A visitor's browser in front of the deployment: headless Chromium, driven by the script in
// tests/browser, loads the page through the front server, checks what it shows and votes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "deployment.h"

namespace fs = std::filesystem;

namespace {

TEST(Browser, ShowsTwoFruitsAndLogsTheVote) {
  e2e::Deployment d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  if (::testing::Test::IsSkipped()) return;

  std::string browserDir = PB_BROWSER_DIR;
  ASSERT_TRUE(fs::exists(browserDir + "/node_modules/playwright-core"))
      << "the browser driver is missing: run scripts/setup test";
  std::string node = e2e::onPath("node");
  ASSERT_FALSE(node.empty()) << "node is missing: run scripts/setup test";
  std::string chromium = getenv("PB_CHROMIUM") ? getenv("PB_CHROMIUM") : e2e::onPath("chromium");
  ASSERT_FALSE(chromium.empty())
      << "chromium is missing: run scripts/setup test, or set PB_CHROMIUM";

  std::string shot = std::string(PB_ARTIFACT_DIR) + "/vote-page.png";
  testkit::ProcOptions options;
  options.env = {"PB_URL=" + d.url("/"), "PB_FRUITS=" + d.fruits, "PB_SCREENSHOT=" + shot,
                 "PB_CHROMIUM=" + chromium};
  testkit::Proc run = testkit::start(node, {browserDir + "/vote_page.mjs"}, options);
  ASSERT_EQ(run.wait(90000), 0) << run.out() << run.err() << d.log();

  std::cout << run.out();  // what the browser saw, for the test's output
  // The script's last line names the fruit whose button it pressed.
  std::string out = run.out();
  size_t line = out.rfind("\nvoted: ");
  ASSERT_TRUE(line != std::string::npos && out.back() == '\n') << out;
  std::string voted = out.substr(line + 8, out.size() - line - 9);
  auto names = e2e::fruitNames(d.fruits);
  EXPECT_NE(std::find(names.begin(), names.end(), voted), names.end()) << voted;
  EXPECT_TRUE(d.service.waitForErr("contestants: " + voted + "\n", 5000)) << d.log();
}

}  // namespace
