#pragma once

// Shared pieces of the CDP client's browser tests: one Chromium and one fixture
// marketplace per test binary, and a connection per test that ends on every way out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/browser.hpp"
#include "fixture/marketplace.hpp"
#include "tests/support/chromium_process.hpp"

namespace cdp_test {

// Started on first use, stopped when the binary exits.
test_support::ChromiumProcess& chromium();
fixture::Marketplace& marketplace();

// A fresh connection to the shared browser with a context of its own (its pages vanish
// when the connection closes, so tests do not see each other's tabs).
struct Connected {
  std::shared_ptr<cdp::CdpBrowser> browser;
  std::shared_ptr<cdp::CdpContext> context;

  Connected();
  explicit Connected(const std::string& cdp_url);
  ~Connected();
  std::shared_ptr<cdp::CdpPage> new_page();
};

std::string lower(std::string s);

// The browser's product and version as it reports them ("HeadlessChrome/110.0.5481.0"),
// for test output that says which browser a check ran on.
std::string browser_version(cdp::CdpBrowser& browser);

std::shared_ptr<cdp::CdpPage> as_cdp(const std::shared_ptr<automation::Page>& page);

// Pumps through `page` until pred() holds or `limit` passes; returns pred().
bool wait_for(automation::Page& page, const std::function<bool()>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// A request as a handler saw it, its body read inside the handler (a blocking call from a
// handler, as the service's handler makes).
struct SeenRequest {
  std::string url;
  std::string method;
  std::optional<std::string> body;
  std::string source;  // where the body came from: "event", "fetched" or ""
  automation::Headers headers;
};

// A test on the shared browser: fails (CI=true) or skips without Chromium, and has a
// connection of its own that ends with the test.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::shared_ptr<cdp::CdpBrowser>& browser() const { return connected_->browser; }
  // The test's own context: its pages go when the test ends.
  const std::shared_ptr<cdp::CdpContext>& context() const { return connected_->context; }
  std::shared_ptr<cdp::CdpPage> new_page() { return connected_->new_page(); }

  // Records every request of `page` into requests().
  void record(const std::shared_ptr<automation::Page>& page);
  // A new page that records its requests, navigated to `url`.
  std::shared_ptr<cdp::CdpPage> recorded_page(const std::string& url);

  const std::vector<SeenRequest>& requests() const { return requests_; }
  // The first recorded request whose URL contains `needle`, or null.
  const SeenRequest* find_request(const std::string& needle) const;

 private:
  std::vector<SeenRequest> requests_;  // outlives the connection whose handlers fill it
  std::optional<Connected> connected_;
};

}  // namespace cdp_test

// Skips (or fails under CI=true) when Chromium is missing.
#define CDP_TEST_REQUIRE_BROWSER() MERVIK_REQUIRE_CHROMIUM()
