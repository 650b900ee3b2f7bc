// What becomes of a browser the tool launches when the command ends before it could use it:
// interrupted or timed out in the wait for its endpoint, and when something that is no
// DevTools endpoint holds the port. A stand-in script plays the browser that never opens
// its port, so that the wait is under the test's control.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/tool_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_http_server.hpp"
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

TEST(LaunchLifetime, APortHeldByAnotherProgramLaunchesNothing) {
  struct Row {
    const char* name;
    std::function<std::unique_ptr<LoopbackHttpServer>()> holder;  // null: a bare listener
  };
  const std::vector<Row> rows = {
      {"a bare TCP listener", nullptr},
      {"a server that never answers",
       [] { return std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::silent()); }},
      {"a server that answers no HTTP",
       [] { return std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::garbage()); }},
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
    EXPECT_EQ(r.err.rfind("Chrome CDP 端点不可用: " + url + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("another port"), std::string::npos) << r.err;
    EXPECT_TRUE(browser.records().empty()) << r.err;
  }
}

}  // namespace
