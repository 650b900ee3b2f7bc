#pragma once

// Shared pieces of the CDP client's browser tests: one Chromium and one fixture
// marketplace per test binary, and a connection per test that ends on every way out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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

std::shared_ptr<cdp::CdpPage> as_cdp(const std::shared_ptr<automation::Page>& page);

// Pumps through `page` until pred() holds or `limit` passes; returns pred().
bool wait_for(automation::Page& page, const std::function<bool()>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace cdp_test

// Skips (or fails under CI=true) when Chromium is missing.
#define CDP_TEST_REQUIRE_BROWSER() MERVIK_REQUIRE_CHROMIUM()
