#include <gtest/gtest.h>

#include "tests/unit/service_fixture.hpp"

using namespace test_support;

TEST(CloseNewChrome, BrowserCloseOverCdpWithTheClientCloseAsFallback) {
  struct Case {
    std::string name;
    bool session_fails, send_fails, offers_close, close_fails;
    std::vector<std::string> calls;
    std::string error;  // what reaches the caller, if anything
    bool interrupted = false;
  };
  const std::string session = "browser.new_browser_cdp_session",
                    send = "session.send Browser.close", close = "browser.close";
  const Case cases[] = {
      {"CDP close works", false, false, true, false, {session, send}, ""},
      {"no session", true, false, true, false, {session, close}, ""},
      {"send fails", false, true, true, false, {session, send, close}, ""},
      {"no fallback offered", true, false, false, false, {session}, ""},
      {"the fallback fails", false, true, true, true, {session, send, close}, "close failed"},
      // The browser is still closed; the interrupt then ends the operation.
      {"send interrupted", false, false, true, false, {session, send, close}, "interrupted", true},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    auto& b = *f.client.browser;
    b.session_fails = c.session_fails;
    b.send_fails = c.send_fails;
    b.offers_close = c.offers_close;
    b.close_fails = c.close_fails;
    b.send_interrupted = c.interrupted;
    if (!c.error.empty()) {
      try {
        f.service._close_new_chrome(f.client.browser);
        ADD_FAILURE() << c.name << ": nothing thrown";
      } catch (const automation::InterruptedError&) {
        EXPECT_TRUE(c.interrupted) << c.name;
      } catch (const automation::Error& e) {
        EXPECT_FALSE(c.interrupted) << c.name;
        EXPECT_EQ(e.what(), c.error) << c.name;  // not the CDP step's failure
      }
    } else {
      EXPECT_NO_THROW(f.service._close_new_chrome(f.client.browser)) << c.name;
    }
    EXPECT_EQ(f.client.log->calls, c.calls) << c.name;
  }
}
