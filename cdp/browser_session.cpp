#include "cdp/browser_session.hpp"

#include "cdp/browser.hpp"

namespace cdp {

boost::json::value CdpBrowserSession::send(const std::string& method,
                                           const boost::json::object& params) {
  const auto browser = CdpBrowser::open(browser_);
  return session_->call(method, params);
}

}  // namespace cdp
