// A browser that stops answering: the client's calls fail at their deadlines and the
// service's watch still ends near its own budget. Outcomes are asserted, not times; the
// limits below only keep a regression from hanging the suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "automation/errors.hpp"
#include "cdp/browser.hpp"
#include "cdp/client.hpp"
#include "tests/support/fake_devtools_server.hpp"
#include "tests/support/simulated_browser.hpp"

namespace {
using test_support::FakeDevToolsServer;
namespace svc = amazon_rufus::services;

// Runs `f` on a thread and fails the test (instead of hanging it) when it does not end.
template <class F>
void within_guard(F f, std::chrono::seconds guard = std::chrono::seconds(120)) {
  auto done = std::async(std::launch::async, std::move(f));
  ASSERT_EQ(done.wait_for(guard), std::future_status::ready) << "the call hung";
  done.get();
}

TEST(BoundedWaits, ClientCallsFailAtTheirDeadline) {
  struct Case {
    const char* stalled;
    const char* call;
  };
  for (const Case c : {Case{"Runtime.evaluate", "evaluate"}, Case{"Network.enable", "new_page"},
                       Case{"Target.createTarget", "new_page"}}) {
    SCOPED_TRACE(c.stalled);
    FakeDevToolsServer server(test_support::simulated_browser({.stall_on = {c.stalled}}));
    within_guard([&] {
      auto browser = cdp::CdpBrowser::connect(server.http_url());
      auto context = browser->contexts().at(0);
      // The cap stands in for the 30 s default so that the suite stays quick.
      context->set_call_deadline(2000);
      if (std::string(c.call) == "evaluate") {
        auto page = context->pages()->at(0);
        EXPECT_THROW(page->evaluate("() => 1"), automation::TimeoutError);
        // The stalled session does not take the connection with it.
        EXPECT_TRUE(browser->is_connected());
        context->set_call_deadline(0);
        EXPECT_NO_THROW(context->storage_state());
      } else {
        EXPECT_THROW(context->new_page(), automation::TimeoutError);
        EXPECT_TRUE(browser->is_connected());
      }
    });
    const auto methods = server.methods();
    EXPECT_NE(std::find(methods.begin(), methods.end(), c.stalled), methods.end());
  }
}

TEST(BoundedWaits, WatchEndsWhenTheBrowserStopsAnswering) {
  // A stalled sign-in check only reads as "not signed in"; a tab that cannot be opened
  // fails the watch with the client's time-out.
  struct Case {
    const char* stalled;
    bool not_captured;
  };
  for (const Case c : {Case{"Runtime.evaluate", true}, Case{"Network.enable", false},
                       Case{"Target.createTarget", false}}) {
    SCOPED_TRACE(c.stalled);
    FakeDevToolsServer server(test_support::simulated_browser({.stall_on = {c.stalled}}));
    svc::BrowserAttachService service(svc::ServiceSeams{.client_factory = cdp::client_factory()});
    within_guard(
        [&] {
          try {
            service.watch_login_and_capture_seed_request(
                {.asin = "B0TEST0001",
                 .country = "US",
                 .marketplace_url = server.http_url() + "/",
                 .page_url = server.http_url() + "/dp/B0TEST0001",
                 .cdp_url = server.http_url(),
                 .timeout_seconds = 3,
                 .chrome_path = {},
                 .launch_if_needed = false,
                 .close_browser = false,
                 .on_progress = {}});
            ADD_FAILURE() << "the watch returned a result";
          } catch (const amazon_rufus::domain::SeedRequestNotCapturedError&) {
            EXPECT_TRUE(c.not_captured);
          } catch (const automation::TimeoutError&) {
            EXPECT_FALSE(c.not_captured);
          }
        },
        std::chrono::seconds(25));  // well below the client's own 30 s call time-out
  }
}

}  // namespace
