// A real browser that is stopped or killed under a command: exit 3 within the budget.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture/marketplace.hpp"
#include "tests/e2e/budget_rows.hpp"
#include "tests/support/chromium_process.hpp"

using namespace std::chrono_literals;

namespace {
using namespace budget;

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

}  // namespace
