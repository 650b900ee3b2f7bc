// `state` gives the whole storage state or fails: a busy marketplace tab is waited for,
// items no JSON reader takes are kept, and an origin left out is named on stderr.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cdp/browser.hpp"
#include "fixture/marketplace.hpp"
#include "tests/e2e/budget_rows.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

using test_support::LoopbackHttpServer;
using test_support::ToolEnv;

// Opens `url` in a new tab of the browser and leaves it there.
void open_tab(const std::string& cdp_url, const std::string& url) {
  auto browser = cdp::CdpBrowser::connect(cdp_url, 30s);
  auto page = browser->contexts().at(0)->new_page();
  page->goto_(url, {.wait_until = "domcontentloaded", .timeout = 30000});
  browser->close();
}

struct Run {
  test_support::ToolResult result;
  std::chrono::milliseconds took;
};

Run run_state(const std::string& cdp_url, const std::string& marketplace_url, int timeout,
              const ToolEnv& env = {{"LC_ALL", "C"}, {"LANG", "C"}}) {
  const auto start = std::chrono::steady_clock::now();
  auto r = test_support::run_tool(
      {"amazon-rufus", "state", "US", "--cdp-url", cdp_url, "--marketplace-url", marketplace_url,
       "--timeout", std::to_string(timeout)},
      std::chrono::seconds(timeout + 60), env);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return {std::move(r), took};
}

// The local storage the state holds for `origin`, by name; empty when the origin is not there.
std::vector<std::pair<std::string, std::string>> items_of(const std::string& state_text,
                                                          const std::string& origin) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto state = boost::json::parse(state_text);
  for (const auto& o : state.at("origins").as_array()) {
    if (o.at("origin").as_string() != origin) continue;
    for (const auto& item : o.at("localStorage").as_array()) {
      out.emplace_back(item.at("name").as_string(), item.at("value").as_string());
    }
  }
  return out;
}

// The origins the state holds, for a failure's message.
std::string origins_of(const std::string& state_text) {
  std::string out = "origins:";
  const auto state = boost::json::parse(state_text);
  for (const auto& o : state.at("origins").as_array()) {
    out += " " + std::string(o.at("origin").as_string());
  }
  return out + "\n";
}

bool has_item(const std::vector<std::pair<std::string, std::string>>& items,
              const std::string& name, const std::string& value) {
  for (const auto& [n, v] : items) {
    if (n == name && v == value) return true;
  }
  return false;
}

TEST(StateCompleteness, ABusyMarketplaceTabIsWaitedFor) {
  MERVIK_REQUIRE_CHROMIUM();
  fixture::Marketplace market;
  test_support::ChromiumProcess browser;
  // The tab stores its items, then runs a 5 s script right after DOMContentLoaded.
  const auto run = run_state(browser.cdp_url(), market.storage_url(5000), 10);
  std::cout << "figure: state with a marketplace tab busy 5 s: " << run.took.count() << " ms\n";
  ASSERT_EQ(run.result.code, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(has_item(items_of(run.result.out, market.origin()), "fixture-key", "fixture-value"))
      << run.result.out;
}

TEST(StateCompleteness, LoneSurrogatesAnywhereInKeysAndValuesAreKept) {
  MERVIK_REQUIRE_CHROMIUM();
  fixture::Marketplace market;
  test_support::ChromiumProcess browser;
  struct Item {
    const char* name;
    const char* value;
  };
  struct Row {
    std::string page;
    std::vector<Item> items;
  } const rows[] = {
      {market.odd_storage_url(),
       {
           {R"("odd-value")", R"("a\ud83db")"},           // high, in the middle of a value
           {R"("odd-start")", R"("\udc00start")"},        // low, at the start
           {R"("odd-end")", R"("end\ud83d")"},            // high, at the end
           {R"("odd-middle-low")", R"("mid\udc00dle")"},  // low, in the middle
           {R"("\ud83d-odd-key-start")", R"("v")"},       // keys: start,
           {R"("odd-key-\udc00-middle")", R"("v")"},      // middle,
           {R"("odd-key-end-\ud83d")", R"("v")"},         // end,
           {R"("odd-key-\udc00")", R"("v")"},             // and the end of a longer key
       }},
      // Nothing but high surrogates before a normal character, whichever item comes first.
      {market.high_surrogate_storage_url(),
       {{R"("odd-high")", R"("a\ud83db")"}, {R"("odd-high-\ud83dkey")", R"("v")"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    const auto run = run_state(browser.cdp_url(), row.page, 20);
    ASSERT_EQ(run.result.code, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    // Written as the page's own JSON writes them: \u escapes (Boost.JSON does not read
    // these, so the text is searched; the key order differs between browser versions).
    for (const auto& item : row.items) {
      SCOPED_TRACE(item.name);
      const std::string pair =
          std::string("\"name\": ") + item.name + ",\n          \"value\": " + item.value;
      EXPECT_NE(run.result.out.find(pair), std::string::npos) << run.result.out;
    }
  }
}

TEST(StateCompleteness, AnOriginLeftOutIsNamedInTheUsersLanguage) {
  MERVIK_REQUIRE_CHROMIUM();
  fixture::Marketplace market;
  // A tab of another site, busy for ever once it has stored an item.
  // It says so (a beacon) just before its loop starts.
  LoopbackHttpServer busy(LoopbackHttpServer::html(
      "<html><body>busy<script>localStorage.setItem('busy-key', '1');"
      "setTimeout(() => { navigator.sendBeacon('/busy-now'); for (;;) {} }, 100)"
      "</script></body></html>"));
  const std::string busy_origin = "http://localhost:" + std::to_string(busy.port());
  test_support::ChromiumProcess browser;
  {
    // Not the context's first tab: that one the command needs.
    open_tab(browser.cdp_url(), market.home_url());
    auto b = cdp::CdpBrowser::connect(browser.cdp_url(), 30s);
    auto pages = *b->contexts().at(0)->pages();
    ASSERT_EQ(pages.size(), 2u);
    pages[1]->goto_(busy_origin + "/", {.wait_until = "domcontentloaded", .timeout = 30000});
    b->close();
  }
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto seen = busy.targets();
        return std::find(seen.begin(), seen.end(), "/busy-now") != seen.end();
      },
      60s));

  struct Row {
    const char* name;
    ToolEnv env;
    std::string line;
  } const rows[] = {
      {"English",
       {{"LC_ALL", "C"}, {"LANG", "C"}},
       "Left out of the storage state: the local storage of " + busy_origin +
           " (its tab did not answer in time)."},
      {"Chinese",
       {{"LC_ALL", "zh_CN.UTF-8"}},
       "存储状态中缺少 " + busy_origin + " 的本地存储（其标签页没有及时响应）。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = run_state(browser.cdp_url(), market.storage_url(), 20, row.env);
    ASSERT_EQ(run.result.code, 0) << run.result.err;
    EXPECT_EQ(run.result.err, row.line + "\n");
    // The marketplace's origin, which the command needs, is there in full.
    EXPECT_TRUE(has_item(items_of(run.result.out, market.origin()), "fixture-key", "fixture-value"))
        << run.result.out;
    EXPECT_TRUE(items_of(run.result.out, busy_origin).empty()) << run.result.out;
  }
}

// A page's scripts may replace the functions a read calls (Object.keys,
// Storage.prototype.getItem): the state holds what the page stored, not what they answer.
TEST(StateCompleteness, WhatThePageStoredNotWhatItsScriptsAnswer) {
  MERVIK_REQUIRE_CHROMIUM();
  LoopbackHttpServer patched(LoopbackHttpServer::html(
      "<html><body>patched<script>localStorage.setItem('real-key', 'real-value');"
      "Storage.prototype.getItem = () => 'patched';"
      "const keys = Object.keys; Object.keys = (o) => o === localStorage ? ['fake'] : keys(o);"
      "</script></body></html>"));
  test_support::ChromiumProcess browser;
  const auto run = run_state(browser.cdp_url(), patched.url() + "/", 10);
  ASSERT_EQ(run.result.code, 0) << run.result.err;
  EXPECT_EQ(items_of(run.result.out, patched.url()),
            (std::vector<std::pair<std::string, std::string>>{{"real-key", "real-value"}}))
      << run.result.out;
}

// The browser killed while `state` runs, with a tab of 10 MiB of local storage open (the
// browser's limit per origin): the command fails with exit 3, or, when the kill came after
// everything was read, gives the whole state. Never exit 0 with a smaller state.
TEST(StateCompleteness, AKilledBrowserNeverGivesASmallerState) {
  MERVIK_REQUIRE_CHROMIUM();
  constexpr int kKeys = 79;  // of 64 Ki characters each, two bytes per character
  fixture::Marketplace market;
  LoopbackHttpServer big(LoopbackHttpServer::html(
      "<html><body>big<script>const v = 'x'.repeat(65536); for (let i = 0; i < " +
      std::to_string(kKeys) + "; i++) localStorage.setItem('k' + i, v);</script></body></html>"));
  const std::string big_origin = "http://127.0.0.1:" + std::to_string(big.port());
  struct Row {
    const char* from;  // what the delay is counted from
    int delay_ms;
  } const rows[] = {
      {"the start", 100},       {"the start", 150},       {"the start", 200},
      {"the marketplace", 0},   {"the marketplace", 50},  {"the marketplace", 100},
      {"the marketplace", 200}, {"the marketplace", 400},
  };
  int cut_off = 0;  // kills that the connection-lost line tells of
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " + " + std::to_string(row.delay_ms) + " ms");
    test_support::ChromiumProcess browser;
    open_tab(browser.cdp_url(), "about:blank");
    {
      // Not the context's first tab, which the command reuses for the marketplace. A new
      // connection lists the tabs in the order the command sees them.
      auto b = cdp::CdpBrowser::connect(browser.cdp_url(), 30s);
      auto pages = *b->contexts().at(0)->pages();
      ASSERT_EQ(pages.size(), 2u);
      pages[1]->goto_(big.url() + "/", {.wait_until = "domcontentloaded", .timeout = 30000});
      b->close();
    }
    const auto served = market.requests_served();
    test_support::ToolProcess tool({"amazon-rufus", "state", "US", "--cdp-url", browser.cdp_url(),
                                    "--marketplace-url", market.storage_url(), "--timeout", "30"},
                                   {{"LC_ALL", "C"}, {"LANG", "C"}});
    if (std::string_view(row.from) == "the marketplace") {
      ASSERT_TRUE(test_support::eventually([&] { return market.requests_served() > served; }, 60s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(row.delay_ms));
    browser.kill_hard();
    const auto code = tool.wait(60s);
    ASSERT_TRUE(code.has_value()) << "the tool did not end after the kill";
    EXPECT_EQ(test_support::crash_marks(tool.err()), "") << tool.err();
    if (*code == 0) {
      // Only when the kill came after the read: then all of it.
      EXPECT_EQ(items_of(tool.out(), big_origin).size(), static_cast<std::size_t>(kKeys))
          << origins_of(tool.out()) << tool.err();
      EXPECT_TRUE(has_item(items_of(tool.out(), market.origin()), "fixture-key", "fixture-value"))
          << tool.out().substr(0, 2000);
      continue;
    }
    EXPECT_EQ(*code, 3) << tool.err();
    EXPECT_EQ(tool.out(), "");
    cut_off += tool.err().rfind("与 Chrome/Edge 的连接已断开", 0) == 0;
  }
  std::cout << "figure: kills that cut a running state off: " << cut_off << " of "
            << std::size(rows) << "\n";
}

}  // namespace

// The context's first tab, as the command sees it, busy for `busy_ms` after the attach: the
// command reuses that tab, waiting for it within its time, and touches no other.
TEST(StateCompleteness, ABusyFirstTabStaysTheOneReused) {
  MERVIK_REQUIRE_CHROMIUM();
  fixture::Marketplace market;
  LoopbackHttpServer busy_site(
      LoopbackHttpServer::html("<html><body>first<script>window.goBusy = (ms) => setTimeout(() => {"
                               " navigator.sendBeacon('/busy-now'); const end = Date.now() + ms;"
                               " while (Date.now() < end) {} }, 50);</script></body></html>"));
  struct Row {
    const char* name;
    int busy_ms;
    int timeout;
    int code;
    std::string line;  // what stderr says, when it fails
  } const rows[] = {
      {"busy for a while", 6000, 30, 0, ""},
      {"busy for ever", 600000, 4, 3, "浏览器上下文的第一个标签页没有响应"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::ChromiumProcess browser;
    open_tab(browser.cdp_url(), market.home_url() + "?tab=2");
    open_tab(browser.cdp_url(), market.home_url() + "?tab=3");
    std::vector<std::string> ids;  // in the order the command sees the tabs
    std::vector<std::string> urls;
    {
      auto b = cdp::CdpBrowser::connect(browser.cdp_url(), 30s);
      auto pages = *b->contexts().at(0)->pages();
      ASSERT_EQ(pages.size(), 3u);
      pages[0]->goto_(busy_site.url() + "/", {.wait_until = "domcontentloaded", .timeout = 30000});
      for (const auto& p : pages) {
        ids.push_back(std::static_pointer_cast<cdp::CdpPage>(p)->target_id());
        urls.push_back(p->url().value_or(""));
      }
      pages[0]->evaluate("() => goBusy(" + std::to_string(row.busy_ms) + ")");
      b->close();
    }
    // The beacon of this row's tab (a hidden tab's timer may come late).
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const auto seen = busy_site.targets();
          return std::count(seen.begin(), seen.end(), "/busy-now") > &row - rows;
        },
        60s));

    const auto run = run_state(browser.cdp_url(), market.storage_url(), row.timeout,
                               {{"LC_ALL", "C"}, {"LANG", "C"}});
    std::cout << "figure: state with its first tab " << row.name << ": " << run.took.count()
              << " ms\n";
    ASSERT_EQ(run.result.code, row.code) << run.result.err;
    if (row.code == 0) {
      EXPECT_TRUE(
          has_item(items_of(run.result.out, market.origin()), "fixture-key", "fixture-value"))
          << run.result.out;
    } else {
      // The line that says so, then its hint.
      EXPECT_EQ(run.result.err.rfind(row.line, 0), 0u) << run.result.err;
      EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 2)
          << run.result.err;
      EXPECT_NE(run.result.err.find("\nHint: the browser's first tab"), std::string::npos)
          << run.result.err;
    }

    // Which tab shows what now: the first one the marketplace (or still its own page), the
    // others as they were, and no tab added.
    auto b = cdp::CdpBrowser::connect(browser.cdp_url(), 30s);
    EXPECT_EQ(b->contexts().at(0)->pages()->size(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto page = b->page_for_target(ids[i]);
      ASSERT_TRUE(page) << ids[i];
      const std::string want = i == 0 && row.code == 0 ? market.storage_url() : urls[i];
      EXPECT_EQ(page->url().value_or(""), want) << "tab " << i;
    }
    b->close();
  }
}
