// The test harness itself: a real headless Chromium reachable over its DevTools endpoint,
// and the fixture marketplace whose pages really run in it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "fixture/marketplace.hpp"
#include "net/http_get.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/processes.hpp"

using namespace std::chrono_literals;

namespace {

// Waits (generously) until the fixture has seen streaming requests from `asins`.
std::set<std::string> wait_for_streaming(const fixture::Marketplace& market,
                                         const std::set<std::string>& asins) {
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    seen.clear();
    for (const auto& r : market.streaming_requests()) {
      seen.insert(std::string(boost::json::parse(r.body).at("asin").as_string()));
    }
    bool all = true;
    for (const auto& a : asins) all = all && seen.count(a);
    if (all) break;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

}  // namespace

TEST(Harness, ChromiumRunsTheFixturePages) {
  MERVIK_REQUIRE_CHROMIUM();
  fixture::Marketplace market({.requests_before_streaming = 2});

  const auto home = net::http_get(market.home_url(), 10s);
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("Hello, sign in Account &amp; Lists"), std::string::npos);

  std::filesystem::path profile;
  {
    // Headless opens one start page per browser, so three run side by side.
    auto start = [](std::string url) {
      return test_support::ChromiumOptions{.extra_args = {"--disable-popup-blocking"},
                                           .start_url = std::move(url)};
    };
    test_support::ChromiumProcess product(start(market.product_url("B0HARNESS1")));
    test_support::ChromiumProcess framed(start(market.cross_site_frame_url()));
    test_support::ChromiumProcess opener(start(market.popup_opener_url(true)));
    profile = product.profile_dir();
    EXPECT_TRUE(std::filesystem::is_directory(profile));
    EXPECT_NE(product.cdp_url(), framed.cdp_url());

    const auto version = net::http_get(product.cdp_url() + "/json/version", 10s);
    ASSERT_EQ(version.status, 200);
    const auto ws = boost::json::parse(version.body).at("webSocketDebuggerUrl").as_string();
    EXPECT_TRUE(
        ws.starts_with("ws://127.0.0.1:" + std::to_string(product.port()) + "/devtools/browser/"))
        << ws;

    // The product page, the out-of-process frame on 127.0.0.2 and the pop-up each send
    // their streaming POST.
    const auto seen = wait_for_streaming(market, {"B0HARNESS1", "B0FRAME001", "B0POPUP001"});
    EXPECT_EQ(seen, (std::set<std::string>{"B0HARNESS1", "B0FRAME001", "B0POPUP001"}));
    for (const auto& r : market.streaming_requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_TRUE(r.target.starts_with("/rufus/cl/streaming?tabId=fixture-tab-1&asin="))
          << r.target;
      const auto body = boost::json::parse(r.body).as_object();
      EXPECT_EQ(body.at("tabId"), "fixture-tab-1");
      EXPECT_TRUE(body.contains("question"));
    }
    // Two pings before the product's streaming request, and the pages themselves.
    EXPECT_GE(market.requests_served(), 2u + 5u + 3u);
  }
  EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST(Harness, KillHardEndsTheBrowserAtOnce) {
  MERVIK_REQUIRE_CHROMIUM();
  test_support::ChromiumProcess chromium;
  const pid_t pid = chromium.pid();
  ASSERT_EQ(net::http_get(chromium.cdp_url() + "/json/version", 10s).status, 200);
  chromium.kill_hard();
  EXPECT_FALSE(chromium.running());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_THROW(net::http_get(chromium.cdp_url() + "/json/version", 5s), net::HttpClientError);
}

TEST(Harness, ATestProcessKilledOutrightLeavesNoBrowserAndItsProfileIsSweptLater) {
  MERVIK_REQUIRE_CHROMIUM();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    try {
      test_support::ChromiumProcess chromium;
      const std::string report =
          std::to_string(chromium.pid()) + " " + chromium.profile_dir().string() + "\n";
      (void)!::write(fds[1], report.data(), report.size());
      ::raise(SIGKILL);  // with `chromium` alive: no destructor runs
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);

  pid_t browser = 0;
  char profile[400] = {};
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %399s", &browser, profile), 2) << report;
  EXPECT_TRUE(test_support::eventually([&] { return test_support::process_gone(browser); }, 30s));
  // Its helpers end with it, but may still be writing into the profile for a moment.
  test_support::eventually([&] { return test_support::processes_with(profile).empty(); }, 30s);
  const std::filesystem::path left = std::filesystem::path(profile).parent_path();
  // Not asserted to be there still: a browser that another test starts meanwhile sweeps it too.

  test_support::ChromiumProcess next;
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(next.profile_dir()));
}
