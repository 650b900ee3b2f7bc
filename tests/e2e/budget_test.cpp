// Every command ends within its --timeout plus a short fixed grace, whatever the endpoint
// or the browser does, and says in one line what happened. The limits asserted are the
// budget, the grace and a wide margin; the measured times are printed ("figure:") for the
// benchmark notes, never asserted closely.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cdp/browser.hpp"
#include "fixture/marketplace.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/fake_devtools_server.hpp"
#include "tests/support/loopback_http_server.hpp"

using namespace std::chrono_literals;

namespace {
using test_support::FakeDevToolsServer;
using test_support::LoopbackHttpServer;
using test_support::ToolProcess;
using Steady = std::chrono::steady_clock;

constexpr auto kGrace = 5s;    // what a command may take past its --timeout
constexpr auto kMargin = 10s;  // for a slow, shared machine

const std::string kTimedOut = "Chrome/Edge 没有在限定时间内完成操作";
const std::string kGone = "与 Chrome/Edge 的连接已断开";
const std::string kNoConnect = "无法连接 Chrome CDP: ";

// The lines of stderr that are not the watch's progress.
std::vector<std::string> message_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("watch: ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

struct Expect {
  int code;
  std::string message;  // what the one line of a failure begins with
};

// Runs one command, calling `during(elapsed)` about every 100 ms while it runs, and checks
// its end against the budget.
void run_row(const std::string& name, std::vector<std::string> args, int budget_seconds,
             const Expect& expect,
             const std::function<void(std::chrono::milliseconds)>& during = {}) {
  SCOPED_TRACE(name);
  args.insert(args.begin(), "amazon-rufus");
  args.insert(args.end(), {"--timeout", std::to_string(budget_seconds)});
  const auto limit = std::chrono::seconds(budget_seconds) + kGrace + kMargin;
  const auto start = Steady::now();
  ToolProcess tool(args);
  std::optional<int> code;
  while (!(code = tool.wait(100ms))) {
    const auto elapsed = Steady::now() - start;
    if (elapsed > limit + 30s) break;  // killed by the destructor
    if (during) during(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  std::cout << "figure: " << name << ": " << ms.count() << " ms, exit "
            << (code ? std::to_string(*code) : "none") << "\n";
  ASSERT_TRUE(code.has_value()) << "still running after " << ms.count() << " ms";
  EXPECT_LE(ms, limit);
  const std::string err = tool.err();
  EXPECT_EQ(*code, expect.code) << err;
  EXPECT_EQ(test_support::crash_marks(err), "") << err;
  const auto lines = message_lines(err);
  if (expect.code == 0) {
    EXPECT_LE(lines.size(), 1u) << err;  // init's hint
  } else {
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].rfind(expect.message, 0), 0u) << err;
  }
}

// A /json/version that names a WebSocket on `ws_port`.
LoopbackHttpServer::Action version_naming(int ws_port) {
  return LoopbackHttpServer::status(
      200, R"({"Browser":"Chrome/1.0","webSocketDebuggerUrl":"ws://127.0.0.1:)" +
               std::to_string(ws_port) + R"(/devtools/browser/x"})");
}

TEST(Budget, HostileEndpoints) {
  // Accepts connections (the kernel's backlog) and never reads or writes.
  int mute_port = 0;
  const int mute_fd = test_support::listen_loopback(mute_port);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_mute{mute_fd};
  LoopbackHttpServer mute_version(version_naming(mute_port));
  // Reads the upgrade request and never answers it.
  LoopbackHttpServer silent_upgrade(LoopbackHttpServer::silent());
  LoopbackHttpServer silent_version(version_naming(silent_upgrade.port()));

  for (const auto* server : {&mute_version, &silent_version}) {
    for (const std::string command : {"state", "init", "capture"}) {
      std::vector<std::string> args{command, "US"};
      if (command == "capture") args.push_back("B0TEST0001");
      args.insert(args.end(), {"--cdp-url", server->url(), "--no-launch"});
      run_row(command + ", WebSocket that never speaks", args, 1, {3, kNoConnect + server->url()});
    }
  }

  // Answers the connect's first two commands, then nothing.
  for (const std::string command : {"state", "init", "capture", "watch"}) {
    auto answered = std::make_shared<std::atomic<int>>(0);
    FakeDevToolsServer fake([answered](FakeDevToolsServer::Peer&, const boost::json::object&) {
      return ++*answered > 2;
    });
    std::vector<std::string> args{command, "US"};
    if (command == "capture" || command == "watch") args.push_back("B0TEST0001");
    args.insert(args.end(), {"--cdp-url", fake.http_url(), "--no-launch"});
    run_row(command + ", browser silent after two commands", args, 1, {3, kTimedOut});
  }
}

// A page of its own site (not 127.0.0.1) on loopback.
std::string localhost_url(const LoopbackHttpServer& server) {
  return "http://localhost:" + std::to_string(server.port()) + "/";
}

// Opens `url` in a new tab of the browser and leaves it there.
void open_tab(const std::string& cdp_url, const std::string& url) {
  auto browser = cdp::CdpBrowser::connect(cdp_url, 30s);
  auto page = browser->contexts().at(0)->new_page();
  page->goto_(url, {.wait_until = "domcontentloaded", .timeout = 30000});
  browser->close();
}

TEST(Budget, BrowserThatStopsAnswering) {
  MERVIK_REQUIRE_CHROMIUM();
  struct Row {
    std::string command;
    int budget;
  };
  for (const Row& row : {Row{"watch", 15}, Row{"capture", 15}, Row{"state", 15}}) {
    fixture::Marketplace market;  // never signs in; its slow page never finishes
    test_support::ChromiumProcess browser;
    std::vector<std::string> args{row.command, "US"};
    if (row.command != "state") args.push_back("B0TEST0001");
    args.insert(args.end(), {"--cdp-url", browser.cdp_url(), "--no-launch"});
    if (row.command == "watch") {
      args.insert(args.end(), {"--marketplace-url", market.home_url(), "--page-url",
                               market.product_url("B0TEST0001")});
    } else if (row.command == "capture") {
      args.insert(args.end(), {"--page-url", market.slow_url(-1)});
    } else {
      args.insert(args.end(), {"--marketplace-url", market.slow_url(-1)});
    }
    bool stopped = false;
    run_row(row.command + ", browser SIGSTOPped 3 s in", args, row.budget, {3, kTimedOut},
            [&](std::chrono::milliseconds elapsed) {
              if (!stopped && elapsed >= 3s) {
                ::kill(browser.pid(), SIGSTOP);
                stopped = true;
              }
            });
    ::kill(browser.pid(), SIGCONT);
  }

  for (const std::string command : {"watch", "capture", "state"}) {
    fixture::Marketplace market({.streaming_delay_seconds = 300});
    test_support::ChromiumProcess browser;
    std::vector<std::string> args{command, "US"};
    if (command != "state") args.push_back("B0TEST0001");
    args.insert(args.end(), {"--cdp-url", browser.cdp_url(), "--no-launch"});
    if (command == "watch") {
      args.insert(args.end(), {"--marketplace-url", market.home_url()});
    } else if (command == "capture") {
      args.insert(args.end(), {"--page-url", market.product_url("B0TEST0001")});
    } else {
      args.insert(args.end(), {"--marketplace-url", market.slow_url(-1)});
    }
    const auto served = market.requests_served();
    bool killed = false;
    run_row(command + ", browser SIGKILLed mid-call", args, 60, {3, kGone},
            [&](std::chrono::milliseconds) {
              if (!killed && market.requests_served() > served) {
                std::this_thread::sleep_for(300ms);
                browser.kill_hard();
                killed = true;
              }
            });
  }
}

TEST(Budget, TabsThatNeverAnswerBlockNothing) {
  MERVIK_REQUIRE_CHROMIUM();
  // Opened before the command attaches: one held by an alert, one busy for ever.
  LoopbackHttpServer alert_page(LoopbackHttpServer::html(
      "<html><body>alert<script>setTimeout(() => alert('held'), 200)</script></body></html>"));
  LoopbackHttpServer busy_page(LoopbackHttpServer::html(
      "<html><body>busy<script>setTimeout(() => { for (;;) {} }, 200)</script></body></html>"));
  fixture::Marketplace market({.auto_sign_in_after_seconds = 1});
  test_support::ChromiumProcess browser;
  open_tab(browser.cdp_url(), localhost_url(alert_page));
  open_tab(browser.cdp_url(), localhost_url(busy_page));
  std::this_thread::sleep_for(1s);

  const std::vector<std::string> urls = {"--cdp-url", browser.cdp_url(), "--no-launch"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), urls.begin(), urls.end());
    return args;
  };
  const std::string home = market.home_url();
  const std::string product = market.product_url("B0TEST0001");
  run_row("watch with a held and a busy tab",
          with({"watch", "US", "B0TEST0001", "--marketplace-url", home, "--page-url", product}), 15,
          {0, ""});
  run_row("state with a held and a busy tab", with({"state", "US", "--marketplace-url", home}), 15,
          {0, ""});
  run_row("init with a held and a busy tab", with({"init", "US", "--marketplace-url", home}), 15,
          {0, ""});
  run_row("capture with a held and a busy tab",
          with({"capture", "US", "B0TEST0001", "--page-url", product}), 15, {0, ""});
}

}  // namespace
