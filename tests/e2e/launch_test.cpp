// The service launches the real Chromium on its owned profile and waits for its endpoint;
// the test stops it by pid, with every helper process it started, and removes the profile.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "cdp/browser.hpp"
#include "fixture/headless_chromium.hpp"
#include "net/http_get.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

using namespace test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The start time of a process (clock ticks after boot), or 0 when it is gone.
unsigned long long start_time(pid_t pid) {
  const auto stat = process_stat(pid);
  return stat ? stat->start_ticks : 0;
}

// Processes whose command line names `marker` (a fresh temporary path), with their start
// times: the browser's helpers carry its profile, the crash handler, which leaves the
// process tree, its HOME.
std::map<pid_t, unsigned long long> processes_naming(const std::string& marker) {
  std::map<pid_t, unsigned long long> out;
  for (const pid_t pid : processes_with(marker)) {
    if (auto t = start_time(pid)) out[pid] = t;
  }
  return out;
}

// Stops the browser the wrapper recorded, on every way out of the test.
class LaunchedBrowser {
 public:
  LaunchedBrowser(fs::path pidfile, std::string marker)
      : pidfile_(std::move(pidfile)), marker_(std::move(marker)) {}
  ~LaunchedBrowser() { stop(); }

  std::optional<pid_t> pid(std::chrono::milliseconds wait = 5s) const {
    std::optional<pid_t> found;
    test_support::eventually(
        [&] {
          std::ifstream in(pidfile_);
          pid_t pid = 0;
          if (in >> pid && pid > 0) found = pid;
          return found.has_value();
        },
        wait);
    return found;
  }

  // SIGTERM, a grace period, then SIGKILL; reaps the browser and ends any helper it left.
  // Returns how many helpers had to be killed.
  int stop() {
    if (stopped_) return 0;
    stopped_ = true;
    const auto browser = pid();
    if (!browser) return 0;
    const auto helpers = processes_naming(marker_);
    ::kill(*browser, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; ++i) {
      reaped = ::waitpid(*browser, nullptr, WNOHANG) != 0;
      if (!reaped) std::this_thread::sleep_for(20ms);
    }
    if (!reaped) {
      ::kill(*browser, SIGKILL);
      ::waitpid(*browser, nullptr, 0);
    }
    int killed = 0;
    for (const auto& [pid, start] : helpers) {
      if (pid == *browser) continue;
      for (int i = 0; i < 250 && start_time(pid) == start; ++i) std::this_thread::sleep_for(20ms);
      if (start_time(pid) == start) {
        ::kill(pid, SIGKILL);
        ++killed;
      }
    }
    return killed;
  }

 private:
  fs::path pidfile_;
  std::string marker_;
  bool stopped_ = false;
};

}  // namespace

TEST(Launch, TheServiceStartsChromiumOnItsOwnedProfileAndWaitsForTheEndpoint) {
  MERVIK_REQUIRE_CHROMIUM();
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  const fs::path pidfile = tmp / "browser.pid";
  const std::string flags = fixture::headless_chromium_flags_line(::geteuid() == 0);
  write_executable(tmp / "chrome",
                   "#!/bin/sh\n"
                   "echo $$ > '" +
                       pidfile.string() +
                       "'\n"
                       "export HOME='" +
                       home.string() +
                       "'\n"
                       "exec '" +
                       *find_chromium() + "' " + flags + " \"$@\"\n");
  LaunchedBrowser browser(pidfile, tmp.path().string());

  auto env = std::make_shared<FakeEnvironment>();
  env->home_dir = home;
  amazon_rufus::services::BrowserAttachService service(
      amazon_rufus::services::ServiceSeams{nullptr, env, {}});
  const int port = closed_port();
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(port);

  const bool launched = service._ensure_cdp_ready({.cdp_url = cdp_url,
                                                   .timeout_seconds = 60,
                                                   .chrome_path = (tmp / "chrome").string(),
                                                   .launch_if_needed = true,
                                                   .new_chrome = false});
  EXPECT_TRUE(launched);
  ASSERT_TRUE(browser.pid().has_value());

  const auto version = net::http_get(cdp_url + "/json/version", 5000ms);
  ASSERT_EQ(version.status, 200);
  const auto info = boost::json::parse(version.body).as_object();
  EXPECT_TRUE(info.contains("webSocketDebuggerUrl"));
  const fs::path profile =
      home / ".mervik/chrome-profiles" / ("amazon-rufus-" + std::to_string(port));
  // With a fixed port Chromium writes no DevToolsActivePort. Its profile shows in the
  // directory: Local State on a full Chromium; a headless-shell build writes Local State
  // late or not at all, and its Default profile only once a tab is open.
  {
    auto attached = cdp::CdpBrowser::connect(cdp_url);
    attached->contexts().front()->new_page();
    attached->close();
  }
  EXPECT_TRUE(eventually(
      [&] { return fs::exists(profile / "Local State") || fs::is_directory(profile / "Default"); },
      30s))
      << profile;

  // A second readiness check finds the browser and launches nothing.
  EXPECT_FALSE(service._ensure_cdp_ready({.cdp_url = cdp_url,
                                          .timeout_seconds = 5,
                                          .chrome_path = (tmp / "absent").string(),
                                          .launch_if_needed = true,
                                          .new_chrome = false}));

  EXPECT_EQ(browser.stop(), 0) << "helpers outlived the browser";
  EXPECT_FALSE(service._is_cdp_available(cdp_url));
  // The profile Chromium left behind (lock links and all) goes as a whole.
  EXPECT_TRUE(service.clear_owned_profile({.cdp_url = cdp_url}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
  EXPECT_TRUE(fs::is_directory(home / ".mervik/chrome-profiles"));
}
