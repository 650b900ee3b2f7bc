#include "cdp/browser_session.hpp"

#include "automation/errors.hpp"
#include "cdp/browser.hpp"

namespace cdp {

boost::json::value CdpBrowserSession::send(const std::string& method,
                                           const boost::json::object& params) {
  auto browser = browser_.lock();
  if (!browser) throw automation::TargetClosedError("the browser connection is gone");
  browser->ensure_connected();
  return session_->call(method, params);
}

}  // namespace cdp
