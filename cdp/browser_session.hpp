#pragma once

// A browser session of the caller's own (new_browser_cdp_session): raw commands to the
// browser target.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "automation/automation.hpp"
#include "cdp/session.hpp"

namespace cdp {

class CdpBrowser;

class CdpBrowserSession : public automation::CdpSession {
 public:
  CdpBrowserSession(std::weak_ptr<CdpBrowser> browser, std::shared_ptr<Session> session)
      : browser_(std::move(browser)), session_(std::move(session)) {}
  boost::json::value send(const std::string& method,
                          const boost::json::object& params = {}) override;
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::weak_ptr<CdpBrowser> browser_;
  std::shared_ptr<Session> session_;
};

}  // namespace cdp
