#include <gtest/gtest.h>

#include "tests/unit/service_fixture.hpp"

using namespace test_support;

TEST(CloseNewChrome, BrowserCloseOverCdpWithTheClientCloseAsFallback) {
  struct Case {
    std::string name;
    bool session_fails, send_fails, offers_close, close_fails;
    std::vector<std::string> calls;
    bool throws;
  };
  const std::string session = "browser.new_browser_cdp_session",
                    send = "session.send Browser.close", close = "browser.close";
  const Case cases[] = {
      {"CDP close works", false, false, true, false, {session, send}, false},
      {"no session", true, false, true, false, {session, close}, false},
      {"send fails", false, true, true, false, {session, send, close}, false},
      {"no fallback offered", true, false, false, false, {session}, false},
      {"the fallback fails", false, true, true, true, {session, send, close}, true},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    auto& b = *f.client.browser;
    b.session_fails = c.session_fails;
    b.send_fails = c.send_fails;
    b.offers_close = c.offers_close;
    b.close_fails = c.close_fails;
    if (c.throws) {
      try {
        f.service._close_new_chrome(f.client.browser);
        ADD_FAILURE() << c.name << ": nothing thrown";
      } catch (const automation::Error& e) {
        EXPECT_STREQ(e.what(), "close failed") << c.name;  // not the CDP step's failure
      }
    } else {
      EXPECT_NO_THROW(f.service._close_new_chrome(f.client.browser)) << c.name;
    }
    EXPECT_EQ(f.client.log->calls, c.calls) << c.name;
  }
}
