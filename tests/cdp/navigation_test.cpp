// goto_, url() and bring_to_front against a real headless Chromium and the fixture site.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "automation/errors.hpp"
#include "tests/cdp/cdp_env.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

using Goto = cdp_test::BrowserTest;

using cdp_test::marketplace;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const automation::TimeoutError& e) {
    return std::string("timeout: ") + e.what();
  } catch (const automation::Error& e) {
    return e.what();
  }
  return "";
}

TEST_F(Goto, OutcomesAndTheUrlAfterEach) {
  auto page = new_page();
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/";
  const auto& site = marketplace();
  // Chromium ends a navigation to a 204 reply as aborted, with the tab still there.
  test_support::LoopbackHttpServer no_content(test_support::LoopbackHttpServer::status(204, ""));
  struct Case {
    std::string name;
    std::string url;
    automation::GotoOptions options;
    std::string error;      // part of the error text; empty: success
    std::string url_after;  // page->url() afterwards; empty: `url`
  } cases[] = {
      {"ok", site.home_url(), {}, "", ""},
      {"fragment only", site.home_url() + "#reviews", {}, "", ""},
      {"slow body completes", site.slow_url(1500), {}, "", ""},
      {"not found is a page", site.origin() + "/no-such-page", {}, "", ""},
      {"redirect", site.sign_in_url(), {}, "", site.home_url()},
      {"load", site.home_url(), {.wait_until = "load"}, "", ""},
      {"commit", site.slow_url(), {.wait_until = "commit"}, "", ""},
      {"refused", refused, {}, "net::ERR_CONNECTION_REFUSED at " + refused, ""},
      // The late error-page commit of the failure above must not disturb this one.
      {"after a failure", site.home_url() + "?again", {}, "", ""},
      {"invalid", "foo", {}, "Cannot navigate to invalid URL", ""},
      {"aborted", no_content.url() + "/", {}, "net::ERR_ABORTED at " + no_content.url(), ""},
      {"timeout",
       site.slow_url(),
       {.timeout = 1000},
       "timeout: Timeout 1000ms exceeded: navigating to \"" + site.slow_url() + "\"",
       ""},
      {"after a timeout", site.home_url(), {}, "", ""},
      {"bad wait_until", site.home_url(), {.wait_until = "never"}, "wait_until must be", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = error_of([&] { page->goto_(c.url, c.options); });
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(page->url(), c.url_after.empty() ? c.url : c.url_after);
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

TEST_F(Goto, HistoryApiChangesShowInTheUrl) {
  auto page = new_page();
  page->goto_(marketplace().home_url());
  page->evaluate("() => history.pushState({}, '', '/pushed?x=1')");
  EXPECT_TRUE(cdp_test::wait_for(*page, [&] {
    return page->url() == marketplace().origin() + "/pushed?x=1";
  })) << page->url().value_or("");
}

TEST_F(Goto, BringToFrontMakesThePageVisible) {
  auto first = new_page();
  auto second = new_page();
  // A tab opened later hides the one before it, unless this browser reports every page
  // visible (the old headless mode of headless-shell builds): then the tab in front cannot
  // be seen from a page at all.
  if (!cdp_test::wait_for(
          *first, [&] { return first->evaluate("() => document.visibilityState") == "hidden"; },
          std::chrono::seconds(10))) {
    GTEST_SKIP() << cdp_test::browser_version(*browser())
                 << " reports every page visible (old headless mode): which tab is in front "
                    "is checked on a browser that shows it, such as Debian's Chromium";
  }
  first->bring_to_front();
  EXPECT_EQ(first->evaluate("() => document.visibilityState"), "visible");
  EXPECT_EQ(second->evaluate("() => document.visibilityState"), "hidden");
}

}  // namespace

// The operation's end bounds only the calls that have no time-out of their own: a navigation
// and a timed wait given their own time run it in full, past that end.
// A tab behind another runs its timers late (Chromium wakes a hidden page's timers about
// once a second), yet what it sends still reaches the client.
TEST_F(Goto, ATabBehindAnotherRunsItsTimersLateAndItsRequestsStillCome) {
  auto behind = recorded_page(marketplace().home_url());
  auto front = new_page();
  if (!cdp_test::wait_for(
          *behind, [&] { return behind->evaluate("() => document.visibilityState") == "hidden"; },
          std::chrono::seconds(10))) {
    GTEST_SKIP() << cdp_test::browser_version(*browser())
                 << " reports every page visible (old headless mode), so no tab is throttled "
                    "behind another: checked on a browser that shows it, such as Debian's "
                    "Chromium";
  }
  // Three 10 ms timers one after the other: some 30 ms in front, a second or more behind.
  const auto took = behind->evaluate(R"(() => new Promise((done) => {
    const start = performance.now();
    let n = 0;
    const tick = () => {
      if (++n < 3) return setTimeout(tick, 10);
      fetch('/sent-from-behind').finally(() => done(performance.now() - start));
    };
    setTimeout(tick, 10);
  }))");
  EXPECT_GE(took.to_number<double>(), 900.0);
  EXPECT_TRUE(cdp_test::wait_for(*behind, [&] { return find_request("/sent-from-behind"); }));
}

TEST_F(Goto, TheOperationsEndCutsOnlyCallsWithoutATimeOfTheirOwn) {
  auto page = recorded_page(marketplace().home_url());
  page->evaluate("() => { setTimeout(() => fetch('/late-in-the-wait'), 600); }");
  context()->set_call_deadline(1);  // the operation's end has come
  // ... and gone: a browser can answer within the one millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  struct Lift {
    std::shared_ptr<cdp::CdpContext> context;
    ~Lift() { context->set_call_deadline(0); }
  } lift{context()};
  EXPECT_THROW(page->evaluate("() => 1"), automation::TimeoutError);
  page->wait_for_timeout(3000);
  EXPECT_NE(find_request("/late-in-the-wait"), nullptr);
  EXPECT_EQ(error_of([&] { page->goto_(marketplace().slow_url(1500), {.timeout = 30000}); }), "");
  EXPECT_EQ(page->url(), marketplace().slow_url(1500));
}
