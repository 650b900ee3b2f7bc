// The browser goes away under a running command: the tool must end promptly with a
// clear message and leave nothing of a browser it launched.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture/headless_chromium.hpp"
#include "fixture/marketplace.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {
using test_support::ToolProcess;

// Far more than the tool needs once the browser is gone; only keeps a hang from blocking.
constexpr auto kPromptly = 30s;

void expect_clear_failure(ToolProcess& tool, const fixture::Marketplace& market, bool verbose) {
  const auto code = tool.wait(kPromptly);
  ASSERT_TRUE(code.has_value()) << "the tool did not end after the browser went away";
  const std::string err = tool.err();
  // Exit 3 with the one line that says what happened; the client's text only with --verbose.
  EXPECT_EQ(*code, 3) << err;
  EXPECT_EQ(test_support::crash_marks(err), "") << err;
  std::vector<std::string> lines;  // besides the watch's progress
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("watch: ", 0) != 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), verbose ? 3u : 2u) << err;
  EXPECT_EQ(lines[0].rfind("与 Chrome/Edge 的连接已断开", 0), 0u) << err;
  EXPECT_EQ(lines.back().rfind("Hint: the browser went away", 0), 0u) << err;
  if (verbose) {
    EXPECT_EQ(lines[1].rfind("  caused by: Target page, context or browser has been closed", 0), 0u)
        << err;
  }
  EXPECT_EQ(err.find(market.cookie_value()), std::string::npos);
  EXPECT_EQ(tool.out(), "");
}

TEST(BrowserGone, KilledDuringACommand) {
  MERVIK_REQUIRE_CHROMIUM();
  // "state-read": the marketplace tab loads, then stays busy, so the kill comes while its
  // local storage is being read: a cut-off read fails, it never gives a smaller state.
  for (const std::string row : {"watch", "capture", "state", "state-read"}) {
    SCOPED_TRACE(row);
    const std::string command = row == "state-read" ? "state" : row;
    // The capture waits for a streaming request that comes late; the state read waits
    // for a page that never finishes.
    fixture::Marketplace market({.streaming_delay_seconds = 300});
    test_support::ChromiumProcess browser;
    const std::string product = market.product_url("B0TEST0001");
    std::vector<std::string> args{"amazon-rufus", command, "US"};
    if (command != "state") args.push_back("B0TEST0001");
    args.insert(args.end(), {"--cdp-url", browser.cdp_url(), "--timeout", "120", "--verbose"});
    if (command == "watch") {
      args.insert(args.end(),
                  {"--no-launch", "--marketplace-url", market.home_url(), "--page-url", product});
    } else if (command == "capture") {
      args.insert(args.end(), {"--page-url", product});
    } else {
      const std::string url =
          row == "state-read" ? market.storage_url(120000) : market.slow_url(-1);
      args.insert(args.end(), {"--marketplace-url", url});
    }
    const auto served = market.requests_served();
    ToolProcess tool(args);
    ASSERT_TRUE(test_support::eventually([&] { return market.requests_served() > served; }, 60s))
        << "the command never reached the marketplace: " << tool.err();
    std::this_thread::sleep_for(300ms);
    browser.kill_hard();
    expect_clear_failure(tool, market, true);
  }
}

void launched_browser_killed(const std::string& command);

TEST(BrowserGone, KilledBrowserTheCommandLaunchedLeavesNothing) {
  MERVIK_REQUIRE_CHROMIUM();
  for (const std::string command : {"watch", "capture"}) {
    SCOPED_TRACE(command);
    launched_browser_killed(command);
  }
}

void launched_browser_killed(const std::string& command) {
  // The capture waits for a streaming request that comes late.
  fixture::Marketplace market({.streaming_delay_seconds = 300});
  test_support::TempDir home;
  // The launch adds its own switches; the wrapper adds what headless needs here and
  // records the browser's pid.
  const auto wrapper = home / "chrome";
  const auto pid_file = home / "browser.pid";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec '"
      << *test_support::find_chromium() << "' "
      << fixture::headless_chromium_flags_line(::geteuid() == 0) << " \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const std::string cdp = "http://127.0.0.1:" + std::to_string(test_support::closed_port());

  std::vector<std::string> args{
      "amazon-rufus",   command,     "US", "B0TEST0001", "--launch", "--chrome-path",
      wrapper.string(), "--cdp-url", cdp,  "--timeout",  "120"};
  if (command == "watch") {
    args.insert(args.end(), {"--marketplace-url", market.home_url()});
  } else {
    args.insert(args.end(), {"--page-url", market.product_url("B0TEST0001")});
  }
  ToolProcess tool(args, {{"HOME", home.path().string()}});
  struct Reap {  // whatever the test leaves of the browser, by pid
    std::string needle;
    ~Reap() {
      for (pid_t p : test_support::processes_with(needle)) ::kill(p, SIGKILL);
    }
  } reap{home.path().string()};

  const auto served = market.requests_served();
  ASSERT_TRUE(test_support::eventually([&] { return market.requests_served() > served; }, 60s))
      << tool.err();
  pid_t browser_pid = 0;
  std::ifstream(pid_file) >> browser_pid;
  ASSERT_GT(browser_pid, 0);
  ::kill(browser_pid, SIGKILL);
  expect_clear_failure(tool, market, false);
  EXPECT_TRUE(test_support::eventually(
      [&] { return test_support::processes_with(home.path().string()).empty(); }, 15s))
      << "browser processes are left behind";
}

}  // namespace
