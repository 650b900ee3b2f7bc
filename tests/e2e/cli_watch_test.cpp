// `watch` and Ctrl-C end to end: a fresh browser that signs in on the fixture by itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/e2e/marketplace_suite.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ToolResult;

class WatchE2E : public test_support::MarketplaceSuite<WatchE2E> {
 public:
  static fixture::MarketplaceOptions marketplace_options() {
    fixture::MarketplaceOptions options;
    options.auto_sign_in_after_seconds = 1;
    return options;
  }
};

TEST_F(WatchE2E, WatchesTheSignInThenCapturesAndWritesBothFiles) {
  test_support::TempDir dir;
  fs::path out = dir.path() / "watch.json";
  fs::path state_out = dir.path() / "state.json";
  ToolResult r =
      test_support::run_tool({"amazon-rufus", "watch", "US", "B0FIXTURE1", "--cdp-url",
                              chromium_->cdp_url(), "--marketplace-url", marketplace_->home_url(),
                              "--page-url", marketplace_->product_url("B0FIXTURE1"), "--timeout",
                              "90", "-o", out.string(), "--state-out", state_out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find(marketplace_->cookie_value()), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  // Plain progress lines (stderr is no terminal here), no in-place redraws.
  EXPECT_NE(r.err.find("watch: waiting for sign-in in the browser ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("s / 90s)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos);

  EXPECT_EQ(test_support::file_mode(out), 0600u);
  EXPECT_EQ(test_support::file_mode(state_out), 0600u);
  auto result = boost::json::parse(test_support::read_file(out)).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : result) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"storage_state", "seed_request", "login_detected"}));
  EXPECT_TRUE(result.at("login_detected").as_bool());
  const auto& seed = result.at("seed_request").as_object();
  EXPECT_EQ(seed.at("tab_id").as_string(), "fixture-tab-1");
  EXPECT_EQ(seed.at("asin").as_string(), "B0FIXTURE1");
  EXPECT_EQ(boost::json::parse(test_support::read_file(state_out)), result.at("storage_state"));
  EXPECT_NE(test_support::read_file(state_out).find(marketplace_->cookie_value()),
            std::string::npos);
}

// SIGTERM and SIGHUP take the same path, with their own exit code and line.
TEST_F(WatchE2E, CtrlCStopsWatchAndCaptureCleanlyWithExit130) {
  // A product page that never sends the streaming request keeps the watch waiting; one
  // whose body never ends keeps the capture in its navigation.
  const std::string never = marketplace_->home_url() + "?auto_sign_in=-1&never=1";
  struct Case {
    std::vector<std::string> args;
    bool wait_for_progress;  // signal once the watch shows its progress line
    int sig = SIGINT, exit_code = 130;
    std::string message = "Interrupted.\n";
  };
  const std::vector<Case> cases = {
      {{"amazon-rufus", "watch", "US", "B0FIXTURE1", "--cdp-url", chromium_->cdp_url(),
        "--marketplace-url", marketplace_->home_url(), "--page-url", never, "--timeout", "100"},
       true},
      {{"amazon-rufus", "capture", "US", "B0FIXTURE1", "--cdp-url", chromium_->cdp_url(),
        "--page-url", marketplace_->slow_url(-1), "--timeout", "100"},
       false},
      {{"amazon-rufus", "capture", "US", "B0FIXTURE1", "--cdp-url", chromium_->cdp_url(),
        "--page-url", marketplace_->slow_url(-1), "--timeout", "100"},
       false,
       SIGTERM,
       143,
       "Terminated.\n"},
      {{"amazon-rufus", "watch", "US", "B0FIXTURE1", "--cdp-url", chromium_->cdp_url(),
        "--marketplace-url", marketplace_->home_url(), "--page-url", never, "--timeout", "100"},
       true,
       SIGHUP,
       129,
       "Hung up.\n"},
  };
  for (const auto& c : cases) {
    test_support::ToolProcess tool(c.args);
    if (c.wait_for_progress) {
      ASSERT_TRUE(test_support::eventually(
          [&] { return tool.err().find("watch: ") != std::string::npos; }, 60s))
          << tool.err();
    } else {
      std::this_thread::sleep_for(3s);
    }
    tool.signal(c.sig);
    const auto code = tool.wait(120s);
    const std::string err = tool.err();
    EXPECT_EQ(code, c.exit_code) << c.args[1] << ": " << err;
    EXPECT_EQ(err.find(marketplace_->cookie_value()), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(c.message)) << err;
    EXPECT_TRUE(tool.out().empty());
  }
  // The browser they attached to (not launched by them) is still there and usable.
  ToolResult again =
      test_support::run_tool({"amazon-rufus", "state", "US", "--cdp-url", chromium_->cdp_url(),
                              "--marketplace-url", marketplace_->home_url()});
  EXPECT_EQ(again.code, 0) << again.err;
}

}  // namespace
