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

class CdpBrowserSession : public automation::CdpSession {
 public:
  explicit CdpBrowserSession(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  boost::json::value send(const std::string& method,
                          const boost::json::object& params = {}) override {
    return session_->call(method, params);
  }
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace cdp
