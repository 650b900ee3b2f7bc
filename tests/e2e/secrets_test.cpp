// The sign-in cookie never reaches stderr, whatever the command, its outcome, or --verbose.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixture/marketplace.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Secrets, CookieValueNeverOnStderr) {
  MERVIK_REQUIRE_CHROMIUM();
  fixture::Marketplace market;
  test_support::ChromiumProcess browser;
  test_support::TempDir dir;
  const std::string cdp = browser.cdp_url();
  const std::string product = market.product_url("B0TEST0001");
  const std::string home = market.home_url();
  const std::string no_dir = (dir / "missing" / "out.json").string();
  struct Run {
    std::vector<std::string> args;
    bool ok;
  };
  const std::vector<Run> runs = {
      // Signs in first (the sign-in page sets the cookies, then sends the tab home), so the
      // cookies are in the browser for every command below. A start page would race the
      // first command's navigation of the same tab.
      {{"state", "US", "--marketplace-url", market.sign_in_url()}, true},
      {{"state", "US", "--marketplace-url", home}, true},
      {{"state", "US", "--marketplace-url", home, "-o", no_dir}, false},
      {{"init", "US", "--no-launch", "--marketplace-url", home}, true},
      {{"capture", "US", "B0TEST0001", "--page-url", product, "--timeout", "60"}, true},
      {{"capture", "US", "B0TEST0001", "--page-url", home, "--timeout", "2"}, false},
      {{"capture", "US", "B0TEST0001", "--page-url", product, "-o", dir.path().string()}, false},
      {{"watch", "US", "B0TEST0001", "--no-launch", "--marketplace-url", home, "--page-url",
        product, "--state-out", (dir / "state.json").string(), "--timeout", "60"},
       true},
      {{"watch", "US", "B0TEST0001", "--no-launch", "--marketplace-url", home, "--page-url", home,
        "--timeout", "2"},
       false},
      {{"watch", "US", "B0TEST0001", "--no-launch", "--marketplace-url", home, "--page-url",
        product, "--state-out", no_dir, "--timeout", "60"},
       false},
  };
  for (const auto& run : runs) {
    std::vector<std::string> args{"amazon-rufus"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    args.insert(args.end(), {"--cdp-url", cdp, "--verbose"});
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = test_support::run_tool(args, 120s);
    ASSERT_TRUE(r.code.has_value()) << "hung: " << r.err;
    EXPECT_EQ(*r.code == 0, run.ok) << r.err;
    EXPECT_EQ(test_support::crash_marks(r.err), "") << r.err;
    EXPECT_EQ(r.err.find(market.cookie_value()), std::string::npos) << r.err;
  }
}

}  // namespace
