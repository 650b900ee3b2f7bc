#include "tests/cdp/cdp_env.hpp"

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

std::shared_ptr<cdp::CdpPage> as_cdp(const std::shared_ptr<automation::Page>& page) {
  return std::dynamic_pointer_cast<cdp::CdpPage>(page);
}

bool wait_for(automation::Page& page, const std::function<bool()>& pred,
              std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    page.wait_for_timeout(50);
  }
  return true;
}

}  // namespace cdp_test
