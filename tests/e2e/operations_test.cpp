// The service's public operations on a real headless Chromium that the test started, with
// the fixture marketplace served on loopback and our CDP client as the automation client.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "cdp/client.hpp"
#include "fixture/marketplace.hpp"
#include "net/http_get.hpp"
#include "tests/support/chromium_process.hpp"

namespace json = boost::json;
namespace svc = amazon_rufus::services;
using namespace std::chrono_literals;

namespace {

// A second, independent attachment for looking at the browser from outside.
class Observer {
 public:
  explicit Observer(const std::string& cdp_url) : launcher_(cdp::client_factory()()) {
    browser_ = launcher_->start()->chromium()->connect_over_cdp(cdp_url);
  }
  ~Observer() { launcher_->stop(); }
  automation::Browser& browser() { return *browser_; }
  automation::PageList pages() {
    return browser_->contexts().front()->pages().value_or(automation::PageList{});
  }

 private:
  std::unique_ptr<automation::ClientLauncher> launcher_;
  std::shared_ptr<automation::Browser> browser_;
};

const json::object* find_cookie(const json::object& state, const std::string& name) {
  for (const auto& c : state.at("cookies").as_array()) {
    if (c.as_object().at("name").as_string() == name) return &c.as_object();
  }
  return nullptr;
}

std::string local_item(const json::object& state, const std::string& origin,
                       const std::string& name) {
  for (const auto& o : state.at("origins").as_array()) {
    if (o.at("origin").as_string() != origin) continue;
    for (const auto& item : o.at("localStorage").as_array()) {
      if (item.at("name").as_string() == name) return std::string(item.at("value").as_string());
    }
  }
  return "<missing>";
}

class Operations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::find_chromium()) return;
    automation::register_client_factory(cdp::client_factory());
    try {
      chrome_ = new test_support::ChromiumProcess();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete chrome_;
    chrome_ = nullptr;
    automation::register_client_factory({});
  }

  void SetUp() override {
    MERVIK_REQUIRE_CHROMIUM();
    ASSERT_TRUE(chrome_) << start_error_;
    // Cookies are per host, not per port: every test starts signed out.
    Observer(cdp()).browser().new_browser_cdp_session()->send("Storage.clearCookies");
  }

  std::string cdp() const { return chrome_->cdp_url(); }
  bool browser_answers() const {
    try {
      return net::http_get(cdp() + "/json/version", 5s).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }

  svc::BrowserAttachService service;
  static test_support::ChromiumProcess* chrome_;
  static std::string start_error_;
};

test_support::ChromiumProcess* Operations::chrome_ = nullptr;
std::string Operations::start_error_;

TEST_F(Operations, CaptureSeedRequestReturnsTheProductPagesStreamingRequest) {
  fixture::Marketplace market;
  svc::CaptureSeedRequestOptions o;
  o.asin = " b0e2e00001 ";
  o.country = " us ";
  o.page_url = market.product_url("B0E2E00001");
  o.cdp_url = cdp();
  o.timeout_seconds = 30;
  std::string title;
  o.on_captured = [&](const std::shared_ptr<automation::Page>& page,
                      const svc::SeedRequestRecord&) -> std::optional<bool> {
    title = json::serialize(page->evaluate("() => document.getElementById('title').textContent"));
    return std::nullopt;
  };

  const auto seed = service.capture_seed_request(o);

  EXPECT_EQ(seed.request_url,
            market.origin() + "/rufus/cl/streaming?tabId=fixture-tab-1&asin=B0E2E00001");
  const auto body = json::parse(seed.request_body).as_object();
  EXPECT_EQ(body.at("tabId"), "fixture-tab-1");
  EXPECT_EQ(body.at("asin"), "B0E2E00001");
  EXPECT_EQ(seed.tab_id, "fixture-tab-1");
  EXPECT_EQ(seed.asin, "B0E2E00001");
  EXPECT_EQ(seed.country, "US");
  EXPECT_EQ(seed.page_url, market.product_url("B0E2E00001"));
  bool json_header = false;
  for (const auto& [name, value] : seed.request_headers) {
    json_header = json_header || (name == "content-type" && value == "application/json");
  }
  EXPECT_TRUE(json_header);
  EXPECT_EQ(title, "\"Product B0E2E00001\"");  // the callback could still use the page
  EXPECT_TRUE(service.current_page);
  EXPECT_TRUE(browser_answers());  // not launched by the call: left alone
}

TEST_F(Operations, CaptureSeedRequestReportsAPageThatSendsNothing) {
  fixture::Marketplace market;
  svc::CaptureSeedRequestOptions o;
  o.asin = "B0E2E00002";
  o.country = "de";
  o.page_url = market.home_url();
  o.cdp_url = cdp();
  o.timeout_seconds = 10;
  try {
    service.capture_seed_request(o);
    ADD_FAILURE() << "captured from a page that sends no streaming request";
  } catch (const amazon_rufus::domain::SeedRequestNotCapturedError& e) {
    EXPECT_NE(std::string(e.what()).find("init DE，"), std::string::npos) << e.what();
  }
}

TEST_F(Operations, WatchSeesTheSignInAndReturnsSeedAndStorageState) {
  fixture::Marketplace market({.auto_sign_in_after_seconds = 2});
  svc::WatchOptions o;
  o.asin = "B0E2E00003";
  o.country = "us";
  o.marketplace_url = market.home_url();
  o.page_url = market.product_url("B0E2E00003");
  o.cdp_url = cdp();
  o.timeout_seconds = 60;
  int passes_signed_out = 0;
  o.on_progress = [&](const svc::WatchProgress& p) { passes_signed_out += !p.login_detected; };

  const auto r = service.watch_login_and_capture_seed_request(o);

  EXPECT_TRUE(r.login_detected);
  EXPECT_GE(passes_signed_out, 1);  // it was signed out when the watch began
  EXPECT_EQ(r.seed_request.page_url, market.product_url("B0E2E00003"));
  EXPECT_EQ(r.seed_request.asin, "B0E2E00003");
  const auto* at_main = find_cookie(r.storage_state, "at-main");
  ASSERT_TRUE(at_main) << json::serialize(r.storage_state);
  EXPECT_EQ(at_main->at("value"), market.cookie_value().c_str());
  EXPECT_EQ(local_item(r.storage_state, market.origin(), "fixture-session"), "signed-in");
  const auto j = r.to_json();
  EXPECT_EQ(j.begin()->key(), "storage_state");
  EXPECT_TRUE(browser_answers());
}

TEST_F(Operations, CaptureStorageStateReturnsCookiesAndLocalStorage) {
  fixture::Marketplace market;
  svc::OpenMarketplaceOptions sign_in;
  sign_in.marketplace_url = market.sign_in_url();  // sets the cookies, then shows "/"
  sign_in.cdp_url = cdp();
  service.open_marketplace_for_login(sign_in);

  svc::CaptureStorageStateOptions o;
  o.marketplace_url = market.storage_url();
  o.cdp_url = cdp();
  const auto state = service.capture_storage_state(o);

  const auto* at_main = find_cookie(state, "at-main");
  ASSERT_TRUE(at_main) << json::serialize(state);
  EXPECT_EQ(at_main->at("value"), market.cookie_value().c_str());
  EXPECT_EQ(at_main->at("domain"), "127.0.0.1");
  EXPECT_TRUE(find_cookie(state, "sso-state-main"));
  EXPECT_EQ(local_item(state, market.origin(), "fixture-key"), "fixture-value");
  EXPECT_EQ(local_item(state, market.origin(), "fixture-unicode"), "k\u00e4se \u2713");
}

TEST_F(Operations, OpenMarketplaceLeavesANewTabOnTheMarketplaceInFront) {
  fixture::Marketplace market;
  const std::size_t before = Observer(cdp()).pages().size();

  svc::OpenMarketplaceOptions o;
  o.marketplace_url = market.home_url();
  o.cdp_url = cdp();
  service.open_marketplace_for_login(o);

  Observer observer(cdp());
  const auto pages = observer.pages();
  EXPECT_EQ(pages.size(), before + 1);
  int on_market = 0;
  for (const auto& page : pages) {
    if (page->url().value_or("") != market.home_url()) continue;
    ++on_market;
    EXPECT_EQ(page->evaluate("() => document.visibilityState"), "visible");
    EXPECT_NE(json::serialize(page->evaluate("() => document.body.textContent"))
                  .find("Fixture Marketplace"),
              std::string::npos);
  }
  EXPECT_EQ(on_market, 1);
  EXPECT_TRUE(browser_answers());
}

}  // namespace
