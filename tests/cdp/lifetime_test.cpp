// Targets and connections going away, interrupts and re-entrant handlers, against a real
// headless Chromium. Tests that end the browser start one of their own.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "automation/errors.hpp"
#include "cdp/client.hpp"
#include "os/console.hpp"
#include "tests/cdp/cdp_env.hpp"

namespace {

using cdp_test::marketplace;

// Sends a request that `on_request` acts on, then waits forever.
constexpr const char* kPingThenHang =
    "() => { fetch('/api/ping?trigger'); return new Promise(() => {}); }";

void on_trigger(const std::shared_ptr<automation::Page>& page, std::function<void()> action) {
  page->on("request", [action = std::move(action)](const std::shared_ptr<automation::Request>& r) {
    if (r->url().value_or("").find("trigger") != std::string::npos) action();
  });
}

TEST(Lifetime, APendingEvaluateFailsAtOnceWhenItsTabGoesAway) {
  CDP_TEST_REQUIRE_BROWSER();
  cdp_test::Connected c;
  auto session = c.browser->new_browser_cdp_session();
  struct Case {
    std::string name;
    std::function<void(const std::shared_ptr<cdp::CdpPage>&)> end;
  } cases[] = {
      {"closed",
       [&](const auto& p) {
         session->send("Target.closeTarget", {{"targetId", p->target_id()}});
       }},
      {"crashed", [&](const auto& p) { p->session()->send("Page.crash"); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto page = c.new_page();
    page->goto_(marketplace().home_url());
    on_trigger(page, [&] { k.end(page); });
    EXPECT_THROW(page->evaluate(kPingThenHang), automation::TargetClosedError);
    EXPECT_TRUE(page->is_closed());
    EXPECT_THROW(page->goto_(marketplace().home_url()), automation::TargetClosedError);
    EXPECT_THROW(page->wait_for_timeout(10), automation::TargetClosedError);
    const auto pages = c.context->pages();
    EXPECT_EQ(std::find(pages->begin(), pages->end(), page), pages->end());
  }
  EXPECT_TRUE(c.browser->is_connected());
  EXPECT_EQ(c.new_page()->evaluate("() => 'alive'"), "alive");
}

// Two calls wait at once, on two tabs: the one whose tab closes fails, the other is
// answered as if nothing happened.
TEST(Lifetime, ATabClosingUnderAWaitingCallLeavesAnotherTabsCallWaiting) {
  CDP_TEST_REQUIRE_BROWSER();
  cdp_test::Connected c;
  auto session = c.browser->new_browser_cdp_session();
  auto closing = c.new_page();
  auto other = c.new_page();
  closing->goto_(marketplace().home_url());
  std::vector<std::string> answers;
  std::string other_failed;
  on_trigger(closing, [&] {
    session->send("Target.closeTarget", {{"targetId", closing->target_id()}});
    // Events are read only while a call waits: the close lands during one of these, or
    // already during the close's own reply (Chromium 110 sends the detach first).
    try {
      for (int i = 0; i < 50 && (i == 0 || !closing->is_closed()); ++i) {
        const auto answer =
            other->evaluate("() => new Promise(r => setTimeout(() => r('answered'), 100))");
        answers.emplace_back(answer.is_string() ? answer.get_string() : "not a string");
      }
    } catch (const std::exception& e) {
      other_failed = e.what();
    }
  });
  // Far longer than the test: a close that failed it at once ends it early.
  EXPECT_THROW(closing->evaluate_within(kPingThenHang, 60000), automation::TargetClosedError);
  EXPECT_EQ(other_failed, "");
  EXPECT_TRUE(closing->is_closed());
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back(), "answered");
  EXPECT_FALSE(other->is_closed());
  EXPECT_EQ(other->evaluate("() => 'still here'"), "still here");
}

TEST(Lifetime, TheBrowserKilledMidCallFailsThePendingCallAtOnce) {
  CDP_TEST_REQUIRE_BROWSER();
  test_support::ChromiumProcess own;
  cdp_test::Connected c(own.cdp_url());
  auto page = c.new_page();
  page->goto_(marketplace().home_url());
  on_trigger(page, [&] { own.kill_hard(); });
  // A time-out would be a TimeoutError, 30 s later.
  EXPECT_THROW(page->evaluate(kPingThenHang), automation::TargetClosedError);
  EXPECT_FALSE(c.browser->is_connected());
  EXPECT_THROW(c.context->new_page(), automation::TargetClosedError);
  EXPECT_THROW(page->evaluate("() => 1"), automation::TargetClosedError);
}

TEST(Lifetime, BrowserCloseThroughABrowserSessionReturnsThenDisconnects) {
  CDP_TEST_REQUIRE_BROWSER();
  test_support::ChromiumProcess own;
  cdp_test::Connected c(own.cdp_url());
  auto page = c.new_page();
  auto session = c.browser->new_browser_cdp_session();
  EXPECT_TRUE(session->send("Browser.close").is_object());
  EXPECT_TRUE(c.browser->wait_for_disconnect(std::chrono::seconds(30)));
  EXPECT_TRUE(page->is_closed());
  EXPECT_THROW(session->send("Browser.getVersion"), automation::TargetClosedError);
}

// What close sends (auto-attach kept, pausing off) must make the browser report new
// targets as not paused to this client, while the sessions it has stay attached.
TEST(Lifetime, AfterTheCloseSettingNewTargetsAreNotPausedForThisClient) {
  CDP_TEST_REQUIRE_BROWSER();
  struct Recorder : cdp::EventSink {
    std::map<std::string, bool> waiting;  // by target id
    const cdp::EventType* find(std::string_view method) const override {
      // Any tag that is not null: this sink has one kind of event.
      return method == "Target.attachedToTarget" ? reinterpret_cast<const cdp::EventType*>(this)
                                                 : nullptr;
    }
    void on_event(const cdp::EventType&, cdp::Session&,
                  const boost::json::object& params) override {
      waiting[std::string(params.at("targetInfo").at("targetId").as_string())] =
          params.at("waitingForDebugger").as_bool();
    }
    void on_disconnect(const std::string&) override {}
  } recorder;
  cdp_test::Connected closing;
  auto page = closing.new_page();
  cdp::Connection& conn = closing.browser->connection();
  conn.root()->call("Target.setAutoAttach",
                    {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}});
  conn.set_sink(&recorder);
  auto session = closing.browser->new_browser_cdp_session();
  const auto created = session->send("Target.createTarget", {{"url", "about:blank"}});
  const std::string target(created.at("targetId").as_string());
  conn.wait_until([&] { return recorder.waiting.count(target) != 0; },
                  cdp::Clock::now() + std::chrono::seconds(10));
  conn.set_sink(closing.browser.get());
  session->send("Target.closeTarget", {{"targetId", target}});
  ASSERT_EQ(recorder.waiting.count(target), 1u);
  EXPECT_FALSE(recorder.waiting[target]);
  EXPECT_EQ(page->evaluate("() => 'still attached'"), "still attached");
}

TEST(Interrupt, StopsTheBlockedCallOnceAndIsConsumed) {
  CDP_TEST_REQUIRE_BROWSER();
  cdp_test::Connected c;
  auto page = c.new_page();
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cdp::request_interrupt();
  });
  EXPECT_THROW(page->wait_for_timeout(60000), automation::InterruptedError);
  later.join();
  page->wait_for_timeout(10);  // the flag was used up
  // An interrupt raised inside a handler stops the caller's call, not just the handler.
  page->goto_(marketplace().home_url());
  on_trigger(page, [] { cdp::request_interrupt(); });
  EXPECT_THROW(page->evaluate(kPingThenHang), automation::InterruptedError);
  EXPECT_EQ(page->evaluate("() => 2"), 2);
}

// A signal reaches the blocked call through the stop handlers alone, no hook needed.
TEST(Interrupt, ASignalStopsTheBlockedCallThroughTheStopHandlers) {
  CDP_TEST_REQUIRE_BROWSER();
  cdp_test::Connected c;
  auto page = c.new_page();
  os::reset_stop_request();
  os::install_stop_handlers(nullptr);
  struct Restore {
    ~Restore() {
      os::remove_stop_handlers();
      os::reset_stop_request();
    }
  } restore;
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::raise(SIGINT);
  });
  EXPECT_THROW(page->wait_for_timeout(60000), automation::InterruptedError);
  later.join();
  EXPECT_EQ(os::stop_requested(), os::StopRequest::interrupt);
  EXPECT_EQ(page->evaluate("() => 3"), 3);  // the clean-up can still talk to the browser
}

TEST(Handlers, ThrowingHandlersDoNotBreakThePumpOrOtherHandlers) {
  CDP_TEST_REQUIRE_BROWSER();
  cdp_test::Connected c;
  auto page = c.new_page();
  std::vector<std::string> seen;
  page->on("request", [](const auto&) { throw std::runtime_error("handler failed"); });
  page->on("request", [&](const auto& r) { seen.push_back(r->url().value_or("")); });
  page->goto_(marketplace().home_url());
  page->evaluate("async () => { await fetch('/api/ping?after'); }");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], marketplace().home_url());
  EXPECT_NE(std::find(seen.begin(), seen.end(), marketplace().origin() + "/api/ping?after"),
            seen.end());
  ASSERT_TRUE(c.browser->connection().first_handler_error());
  EXPECT_THROW(std::rethrow_exception(c.browser->connection().first_handler_error()),
               std::runtime_error);
  EXPECT_THROW(page->on("response", [](const auto&) {}), automation::Error);
}

TEST(Handlers, AHandlerMayMakeBlockingCallsAndOrderIsKept) {
  CDP_TEST_REQUIRE_BROWSER();
  cdp_test::Connected c;
  std::vector<std::string> log;
  c.context->on("page", [&](const std::shared_ptr<automation::Page>& p) {
    p->on("request", [&log](const auto& r) { log.push_back(r->url().value_or("")); });
    log.push_back("page");
    p->goto_(marketplace().home_url());  // nested: keeps pumping and dispatching
    log.push_back("navigated " + p->url().value_or(""));
  });
  auto page = c.context->new_page();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "page");
  EXPECT_EQ(log[1], marketplace().home_url());
  EXPECT_EQ(log.back(), "navigated " + marketplace().home_url());
  EXPECT_EQ(page->url(), marketplace().home_url());
}

}  // namespace
