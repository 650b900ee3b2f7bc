// The user closes the tab the watch is paced on: the watch goes on with the other pages
// and still captures once the user has signed in elsewhere.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "fixture/marketplace.hpp"
#include "net/http_get.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"

using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Page targets as the DevTools endpoint lists them: id -> url.
std::map<std::string, std::string> page_targets(const std::string& cdp_url) {
  std::map<std::string, std::string> out;
  const auto list = json::parse(net::http_get(cdp_url + "/json/list", 10s).body);
  for (const auto& t : list.as_array()) {
    const auto& o = t.as_object();
    if (o.at("type").as_string() == "page") {
      out[std::string(o.at("id").as_string())] = std::string(o.at("url").as_string());
    }
  }
  return out;
}

TEST(TabClosed, WatchGoesOnWhenItsPacingTabCloses) {
  MERVIK_REQUIRE_CHROMIUM();
  // The tab the browser starts with signs in by itself, late enough that the watch's own
  // sign-in tab is closed well before.
  fixture::Marketplace market({.auto_sign_in_after_seconds = 20});
  test_support::ChromiumProcess browser({.extra_args = {}, .start_url = market.home_url()});
  const auto before = page_targets(browser.cdp_url());

  test_support::ToolProcess tool({"amazon-rufus", "watch", "US", "B0TEST0001", "--no-launch",
                                  "--cdp-url", browser.cdp_url(), "--marketplace-url",
                                  market.home_url(), "--page-url", market.product_url("B0TEST0001"),
                                  "--timeout", "120"});
  std::string login_tab;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (login_tab.empty() && std::chrono::steady_clock::now() < until) {
    // Passes have begun once progress shows: the sign-in tab is open and loaded.
    if (tool.err().find("waiting for sign-in") != std::string::npos) {
      for (const auto& [id, url] : page_targets(browser.cdp_url())) {
        if (!before.count(id) && url == market.home_url()) login_tab = id;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(login_tab.empty()) << tool.err();
  net::http_get(browser.cdp_url() + "/json/close/" + login_tab, 10s);

  const auto code = tool.wait(150s);
  ASSERT_TRUE(code.has_value()) << "the watch hung";
  EXPECT_EQ(*code, 0) << tool.err();
  const auto result = json::parse(tool.out()).as_object();
  EXPECT_TRUE(result.at("login_detected").as_bool());
  EXPECT_EQ(result.at("seed_request").at("asin").as_string(), "B0TEST0001");
  EXPECT_FALSE(page_targets(browser.cdp_url()).count(login_tab));
}

}  // namespace
