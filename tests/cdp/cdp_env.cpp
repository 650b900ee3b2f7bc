#include "tests/cdp/cdp_env.hpp"

#include "tests/support/eventually.hpp"

namespace cdp_test {

test_support::ChromiumProcess& chromium() {
  static test_support::ChromiumProcess process;
  return process;
}

fixture::Marketplace& marketplace() {
  static fixture::Marketplace site;
  return site;
}

Connected::Connected() : Connected(chromium().cdp_url()) {}

Connected::Connected(const std::string& cdp_url) {
  browser = cdp::CdpBrowser::connect(cdp_url);
  context = std::dynamic_pointer_cast<cdp::CdpContext>(browser->new_context());
}

Connected::~Connected() {
  if (browser) browser->close();
}

std::shared_ptr<cdp::CdpPage> Connected::new_page() { return as_cdp(context->new_page()); }

std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

std::string browser_version(cdp::CdpBrowser& browser) {
  const boost::json::value reply = browser.new_browser_cdp_session()->send("Browser.getVersion");
  if (const auto* product = reply.is_object() ? reply.as_object().if_contains("product") : nullptr;
      product && product->is_string()) {
    return std::string(product->as_string());
  }
  return "this browser";
}

std::shared_ptr<cdp::CdpPage> as_cdp(const std::shared_ptr<automation::Page>& page) {
  return std::dynamic_pointer_cast<cdp::CdpPage>(page);
}

bool wait_for(automation::Page& page, const std::function<bool()>& pred,
              std::chrono::milliseconds limit) {
  return test_support::eventually(pred, limit, [&] { page.wait_for_timeout(50); });
}

void BrowserTest::SetUp() {
  MERVIK_REQUIRE_CHROMIUM();
  connected_.emplace();
}

void BrowserTest::TearDown() { connected_.reset(); }

void BrowserTest::record(const std::shared_ptr<automation::Page>& page) {
  page->on("request", [this](const std::shared_ptr<automation::Request>& r) {
    auto cr = std::dynamic_pointer_cast<cdp::CdpRequest>(r);
    requests_.push_back({r->url().value_or(""), cr->method().value_or(""), r->post_data(),
                         cr->post_source(), r->headers().value_or(automation::Headers{})});
  });
}

std::shared_ptr<cdp::CdpPage> BrowserTest::recorded_page(const std::string& url) {
  auto page = new_page();
  record(page);
  page->goto_(url);
  return page;
}

const SeenRequest* BrowserTest::find_request(const std::string& needle) const {
  for (const auto& s : requests_) {
    if (s.url.find(needle) != std::string::npos) return &s;
  }
  return nullptr;
}

}  // namespace cdp_test
