// Tabs that never answer (held by a dialog, busy for ever) block no command.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cdp/browser.hpp"
#include "fixture/marketplace.hpp"
#include "net/http_get.hpp"
#include "tests/e2e/budget_rows.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/loopback_http_server.hpp"

using namespace std::chrono_literals;

namespace {
using namespace budget;
using test_support::LoopbackHttpServer;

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

TEST(Budget, TabsThatNeverAnswerBlockNothing) {
  MERVIK_REQUIRE_CHROMIUM();
  // Opened before the command attaches: one held by an alert, one busy for ever.
  LoopbackHttpServer alert_page(LoopbackHttpServer::html(
      "<html><body>alert<script>setTimeout(() => alert('held'), 200)</script></body></html>"));
  LoopbackHttpServer busy_page(LoopbackHttpServer::html(
      "<html><body>busy<script>setTimeout(() => { for (;;) {} }, 200)</script></body></html>"));
  fixture::Marketplace market({.auto_sign_in_after_seconds = 1});
  test_support::ChromiumProcess browser;
  {
    // Two tabs after the context's first one, which `state` reuses and waits for.
    open_tab(browser.cdp_url(), "about:blank");
    open_tab(browser.cdp_url(), "about:blank");
    auto b = cdp::CdpBrowser::connect(browser.cdp_url(), 30s);
    auto pages = *b->contexts().at(0)->pages();
    ASSERT_EQ(pages.size(), 3u);
    const automation::GotoOptions loaded{.wait_until = "domcontentloaded", .timeout = 30000};
    pages[1]->goto_(localhost_url(alert_page), loaded);
    pages[2]->goto_(localhost_url(busy_page), loaded);
    b->close();
  }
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
          {0, "", 2});
  // Their origins are named as left out (of the watch's storage state too).
  run_row("state with a held and a busy tab", with({"state", "US", "--marketplace-url", home}), 15,
          {0, "", 2});
  run_row("init with a held and a busy tab", with({"init", "US", "--marketplace-url", home}), 15,
          {0, ""});
  run_row("capture with a held and a busy tab",
          with({"capture", "US", "B0TEST0001", "--page-url", product}), 15, {0, ""});
}

// Whether a tab of the browser shows `url` (asked over HTTP: no client attaches).
bool tab_shows(const std::string& cdp_url, const std::string& url) {
  try {
    const auto list = boost::json::parse(net::http_get(cdp_url + "/json/list", 5s).body);
    for (const auto& t : list.as_array()) {
      const auto* u = t.as_object().if_contains("url");
      if (u && u->is_string() && u->get_string() == url) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// A tab of the user's turns busy while the watch reads the account areas, and the sign-in
// happens in another tab: it is seen, the busy tab costs the watch one bounded read.
TEST(Budget, ATabTurningBusyHidesNoSignInInAnotherTab) {
  MERVIK_REQUIRE_CHROMIUM();
  fixture::Marketplace market;
  test_support::ChromiumProcess browser;
  const std::string home = market.home_url();
  enum { waiting_for_the_watch, busy_tab_open, signed_in } stage = waiting_for_the_watch;
  const auto started = Steady::now();
  auto since_start = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
  };
  std::chrono::milliseconds busy_at{0}, sign_in_from{0}, sign_in_to{0};
  run_row("watch with a tab turning busy, the sign-in in another tab",
          {"watch", "US", "B0TEST0001", "--marketplace-url", home, "--page-url",
           market.product_url("B0TEST0001"), "--cdp-url", browser.cdp_url(), "--no-launch"},
          30, {0, ""}, [&](std::chrono::milliseconds elapsed) {
            if (stage == waiting_for_the_watch && tab_shows(browser.cdp_url(), home)) {
              // Opened after the watch's own tab, on the same site: its account area is
              // read in every pass, and it turns busy right after.
              open_tab(browser.cdp_url(), market.busy_later_url(300));
              busy_at = elapsed;
              stage = busy_tab_open;
            } else if (stage == busy_tab_open && elapsed > busy_at + 2s) {
              sign_in_from = since_start();
              open_tab(browser.cdp_url(), market.sign_in_url());
              sign_in_to = since_start();
              stage = signed_in;
            }
          });
  EXPECT_EQ(stage, signed_in);
  std::cout << "figure: watch with a busy tab: signed in between " << sign_in_from.count()
            << " and " << sign_in_to.count() << " ms, ended at " << since_start().count()
            << " ms\n";
}

TEST(Budget, ADialogInATabTheCommandOpenedIsDismissed) {
  MERVIK_REQUIRE_CHROMIUM();
  // Each page holds its parser on a dialog: unanswered, its DOMContentLoaded never comes.
  test_support::ChromiumProcess browser;
  for (const std::string dialog : {"alert('a')", "confirm('c')", "prompt('p')"}) {
    LoopbackHttpServer page(
        LoopbackHttpServer::html("<html><body><script>" + dialog + "</script>after</body></html>"));
    // No streaming request on this page: not captured (4), soon, instead of a time-out.
    run_row("capture of a page that opens " + dialog,
            {"capture", "US", "B0TEST0001", "--page-url", localhost_url(page), "--cdp-url",
             browser.cdp_url(), "--no-launch"},
            30, {4, "未捕获 /rufus/cl/streaming"});
    run_row("init on a page that opens " + dialog,
            {"init", "US", "--marketplace-url", localhost_url(page), "--cdp-url", browser.cdp_url(),
             "--no-launch"},
            30, {0, ""});
  }
}

}  // namespace
