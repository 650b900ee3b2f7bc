// What becomes of a browser the tool launches when the command ends before it could use it:
// interrupted or timed out in the wait for its endpoint, and when something that is no
// DevTools endpoint holds the port. A stand-in script plays the browser that never opens
// its port, so that the wait is under the test's control; the real Chromium shows what it
// leaves behind when it is ended early.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture/headless_chromium.hpp"
#include "fixture/marketplace.hpp"
#include "net/http_get.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/recording_browser.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::LoopbackHttpServer;
using test_support::ToolProcess;

// A browser that starts, records itself and never opens its port; ended by pid on every
// way out of the test.
class SilentBrowser {
 public:
  explicit SilentBrowser(const std::filesystem::path& dir)
      : recorder_(dir, "silent-chrome", -1, "exec sleep 600\n") {}
  ~SilentBrowser() {
    for (const auto& rec : recorder_.records()) {
      if (!test_support::process_gone(rec.pid)) ::kill(rec.pid, SIGKILL);
    }
  }
  SilentBrowser(const SilentBrowser&) = delete;
  SilentBrowser& operator=(const SilentBrowser&) = delete;

  std::string path() const { return recorder_.path(); }
  std::vector<test_support::LaunchRecord> records() const { return recorder_.records(); }
  // The pid of the one start, once it is recorded; 0 when it never came.
  pid_t wait_for_start() const {
    const auto recs = recorder_.wait_for(1, 60s);
    return recs.size() == 1 ? recs[0].pid : 0;
  }

 private:
  test_support::RecordingBrowser recorder_;
};

std::string closed_url() {
  return "http://127.0.0.1:" + std::to_string(test_support::closed_port());
}

TEST(LaunchLifetime, ABrowserTheCommandWouldCloseIsEndedOnEveryWayOutOfTheWait) {
  struct Row {
    std::vector<std::string> args;  // after "amazon-rufus"; the URL and the browser follow
    bool interrupt;                 // Ctrl-C in the wait; otherwise its time runs out
    bool ended;
    std::string cause;  // part of the --verbose output; empty: not looked at
  };
  const std::vector<Row> rows = {
      {{"watch", "US", "B0TEST0001", "--close-browser"}, true, true, ""},
      {{"capture", "US", "B0TEST0001", "--launch"}, true, true, ""},
      {{"watch", "US", "B0TEST0001"}, true, false, ""},
      {{"capture", "US", "B0TEST0001", "--launch", "--keep-open"}, true, false, ""},
      {{"watch", "US", "B0TEST0001", "--close-browser", "--timeout", "1"},
       false,
       true,
       ") was ended, as the command closes it"},
      {{"init", "US", "--timeout", "1"}, false, false, ") keeps running"},
  };
  for (const auto& row : rows) {
    std::string name;
    for (const auto& a : row.args) name += a + " ";
    SCOPED_TRACE(name + (row.interrupt ? "(Ctrl-C)" : "(time out)"));
    test_support::TempDir home;
    SilentBrowser browser(home.path());
    std::vector<std::string> args = {"amazon-rufus"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const std::string url = closed_url();
    args.insert(args.end(), {"--cdp-url", url, "--chrome-path", browser.path(), "--verbose"});
    ToolProcess tool(args, {{"HOME", home.path().string()}, {"LC_ALL", "C"}});
    const pid_t pid = browser.wait_for_start();
    ASSERT_NE(pid, 0) << tool.err();
    if (row.interrupt) tool.signal(SIGINT);
    const auto code = tool.wait(120s);
    ASSERT_TRUE(code.has_value()) << tool.err();
    const std::string err = tool.err();
    EXPECT_EQ(*code, row.interrupt ? 130 : 3) << err;
    EXPECT_EQ(test_support::crash_marks(err), "") << err;
    if (row.ended) {
      EXPECT_TRUE(test_support::eventually([&] { return test_support::process_gone(pid); }, 60s))
          << err;
    } else {
      EXPECT_FALSE(test_support::process_gone(pid)) << err;
    }
    if (!row.cause.empty()) {
      EXPECT_NE(err.find("(process " + std::to_string(pid) + row.cause), std::string::npos) << err;
    }
    EXPECT_EQ(browser.records().size(), 1u);
  }
}

// Every process whose command line names `dir` is killed when this goes away.
struct KillAllUnder {
  std::filesystem::path dir;
  ~KillAllUnder() {
    for (const pid_t pid : test_support::processes_with(dir.string())) ::kill(pid, SIGKILL);
  }
};

// The real Chromium, launched by `watch --close-browser` and interrupted while it starts:
// early, before its port is open, and once it is; the tool alone, or the whole console as
// a Ctrl-C in a terminal does. Whenever the interrupt comes, nothing of it is left: no
// process, no profile lock, no socket directory.
TEST(LaunchLifetime, AnInterruptedWatchLeavesNothingOfTheBrowserItLaunched) {
  MERVIK_REQUIRE_CHROMIUM();
  fixture::Marketplace market;
  struct Row {
    std::chrono::milliseconds delay;  // after the browser's process appeared; a negative
                                      // one counts from the tool's start
    bool console;                     // the browser's processes get the SIGINT too
  };
  const Row rows[] = {{-50ms, false},  {0ms, false}, {100ms, false}, {250ms, false}, {400ms, false},
                      {1500ms, false}, {0ms, true},  {100ms, true},  {250ms, true}};
  for (const auto& [delay, console] : rows) {
    SCOPED_TRACE("Ctrl-C " + std::to_string(delay.count()) + " ms" +
                 (console ? ", to the console" : ""));
    test_support::TempDir home;
    const KillAllUnder cleanup{home.path()};
    const std::filesystem::path tmp = home.path() / "tmp";
    std::filesystem::create_directory(tmp);
    // In the tool's process group, as the launch leaves it; the profile lies under `home`.
    const std::filesystem::path chrome = home.path() / "chrome";
    test_support::write_executable(
        chrome, "#!/bin/sh\nexec '" + *test_support::find_chromium() + "' " +
                    fixture::headless_chromium_flags_line(::geteuid() == 0) + " \"$@\"\n");
    const int port = test_support::closed_port();
    const std::filesystem::path profile =
        home.path() / ".mervik" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));
    ToolProcess tool({"amazon-rufus", "watch", "US", "B0TEST0001", "--close-browser", "--cdp-url",
                      "http://127.0.0.1:" + std::to_string(port), "--chrome-path", chrome.string(),
                      "--marketplace-url", market.home_url(), "--page-url",
                      market.product_url("B0TEST0001"), "--timeout", "30"},
                     {{"HOME", home.path().string()}, {"TMPDIR", tmp.string()}, {"LC_ALL", "C"}});
    if (delay >= 0ms) {
      ASSERT_TRUE(test_support::eventually(
          [&] { return !test_support::processes_with(profile.string()).empty(); }, 60s))
          << tool.err();
    }
    std::this_thread::sleep_for(delay < 0ms ? -delay : delay);
    tool.signal(SIGINT);
    if (console) {
      // One signal each, as a terminal sends it: a second one would end the tool at once.
      for (const pid_t pid : test_support::processes_with(home.path().string())) {
        if (pid != tool.pid()) ::kill(pid, SIGINT);
      }
    }
    const auto code = tool.wait(120s);
    ASSERT_TRUE(code.has_value()) << tool.err();
    EXPECT_EQ(*code, 130) << tool.err();
    EXPECT_TRUE(test_support::eventually(
        [&] { return test_support::processes_with(home.path().string()).empty(); }, 30s))
        << tool.err();
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(profile / "SingletonLock")))
        << tool.err();
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << tool.err();
  }
}

TEST(LaunchLifetime, APortHeldByAnotherProgramLaunchesNothing) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<LoopbackHttpServer>()> holder;  // null: a bare listener
    std::string fixed;  // the failure's first line, before the CDP URL
  };
  const std::string unavailable = "Chrome CDP 端点不可用: ";
  const std::string not_devtools = "无法连接 Chrome CDP: ";
  const std::vector<Row> rows = {
      {"a bare TCP listener", nullptr, unavailable},
      {"a server that never answers",
       [] { return std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::silent()); },
       unavailable},
      {"a server that answers no HTTP",
       [] { return std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::garbage()); },
       unavailable},
      // An answer below 500 is an endpoint that is there: nothing is launched, and the
      // attach finds that it is no DevTools endpoint.
      {"a plain HTTP server",
       [] { return std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::status(404, "no")); },
       not_devtools},
      {"a web page",
       [] { return std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::html("<p>hi</p>")); },
       not_devtools},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir home;
    SilentBrowser browser(home.path());
    std::unique_ptr<LoopbackHttpServer> server;
    int port = 0;
    int listener = -1;
    if (row.holder) {
      server = row.holder();
      port = server->port();
    } else {
      listener = test_support::listen_loopback(port);  // accepts nothing, answers nothing
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const auto start = std::chrono::steady_clock::now();
    const auto r = test_support::run_tool(
        {"amazon-rufus", "init", "US", "--cdp-url", url, "--chrome-path", browser.path()}, 120s,
        {{"HOME", home.path().string()}, {"LC_ALL", "C"}});
    std::cout << "figure: init with " << row.name << " on the port: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
    if (listener >= 0) ::close(listener);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.err.rfind(row.fixed + url + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("another port"), std::string::npos) << r.err;
    EXPECT_TRUE(browser.records().empty()) << r.err;
  }
}

// The real Chromium that opens its port only after the readiness wait gave up: the command
// fails, the browser keeps running (init leaves its browser open), and the failure names it.
TEST(LaunchLifetime, ABrowserTooSlowForTheWaitKeepsRunningAndIsNamed) {
  MERVIK_REQUIRE_CHROMIUM();
  test_support::TempDir home;
  const KillAllUnder cleanup{home.path()};
  const std::filesystem::path chrome = home.path() / "slow-chrome";
  test_support::write_executable(
      chrome, "#!/bin/sh\nsleep 3\nexec '" + *test_support::find_chromium() + "' " +
                  fixture::headless_chromium_flags_line(::geteuid() == 0) + " \"$@\"\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  const auto r =
      test_support::run_tool({"amazon-rufus", "init", "US", "--cdp-url", url, "--chrome-path",
                              chrome.string(), "--timeout", "1", "--verbose"},
                             120s, {{"HOME", home.path().string()}, {"LC_ALL", "C"}});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.err.rfind("Chrome CDP 端点不可用: " + url + "\n", 0), 0u) << r.err;
  const auto at = r.err.find("(process ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const pid_t pid = std::atoi(r.err.c_str() + at + 9);
  EXPECT_NE(r.err.find("(process " + std::to_string(pid) + ") keeps running"), std::string::npos)
      << r.err;
  // It is the browser, and it comes up after all.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        try {
          return net::http_get(url + "/json/version", 2s).status == 200;
        } catch (const net::HttpClientError&) {
          return false;
        }
      },
      60s));
  EXPECT_FALSE(test_support::process_gone(pid));
}

}  // namespace
