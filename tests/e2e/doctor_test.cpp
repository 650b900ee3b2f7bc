// The tool's view of the machine it runs on, end to end: `doctor` against what may hold the
// DevTools port and the owned profile, and `clear-profile` against a profile a browser runs on.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_tool;
using test_support::ToolResult;

fs::path owned_profile(const fs::path& home, int port) {
  return home / ".mervik" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));
}

// The process id a browser profile's lock names (the browser itself, not a wrapper script).
pid_t lock_pid(const fs::path& profile) {
  const std::string target = fs::read_symlink(profile / "SingletonLock").string();
  return static_cast<pid_t>(std::stol(target.substr(target.rfind('-') + 1)));
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ClearProfile, RefusesAProfileABrowserRunsOnWhateverItsPortThenRemovesItOnceItEnded) {
  MERVIK_REQUIRE_CHROMIUM();
  test_support::TempDir home;
  const int owned_port = test_support::closed_port();
  const fs::path profile = owned_profile(home.path(), owned_port);
  // The browser listens on a port of its own, not on the one whose profile it runs on.
  auto browser = std::make_unique<test_support::ChromiumProcess>(
      test_support::ChromiumOptions{.user_data_dir = profile});
  ASSERT_NE(browser->port(), owned_port);
  const pid_t holder = lock_pid(profile);
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(owned_port);
  const test_support::ToolEnv env{{"HOME", home.path().string()}, {"LC_ALL", "C.UTF-8"}};

  ToolResult r = run_tool({"amazon-rufus", "clear-profile", "--cdp-url", cdp_url}, 2min, env);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("in use by process " + std::to_string(holder)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(profile.string()), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(fs::is_directory(profile / "Default"));

  // Killed, the browser leaves its lock behind: a stale lock does not hold the removal up.
  browser->kill_hard();
  ASSERT_TRUE(test_support::eventually([&] { return process_gone(holder); }, 60s));
  ASSERT_TRUE(fs::is_symlink(profile / "SingletonLock"));
  r = run_tool({"amazon-rufus", "clear-profile", "--cdp-url", cdp_url}, 2min, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Removed the browser profile owned by mervik for port " +
                       std::to_string(owned_port) + ": " + profile.string() + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
}

}  // namespace
