#pragma once

// A request a page sent, as the client reports it to request handlers.

#include <memory>
#include <optional>
#include <string>

#include "automation/automation.hpp"
#include "cdp/network.hpp"
#include "cdp/session.hpp"

namespace cdp {

class CdpRequest : public automation::Request {
 public:
  // `session`: the target that reported it (the page's, or one of its frames' or workers').
  CdpRequest(std::shared_ptr<Session> session, network::RequestEvent&& event);

  std::optional<std::string> url() const override { return url_; }
  std::optional<automation::Headers> headers() const override { return headers_; }
  // The body: from the event when it carries one, else read from the browser once.
  std::optional<std::string> post_data() const override;

  std::optional<std::string> method() const override { return method_; }
  const std::string& request_id() const { return request_id_; }
  // "event" (carried by the event), "fetched" (read on demand), "" (no body, or not read yet).
  const std::string& post_source() const { return post_source_; }

 private:
  std::shared_ptr<Session> session_;
  std::string request_id_;
  std::string url_;
  std::string method_;
  automation::Headers headers_;
  bool has_post_data_ = false;
  mutable std::optional<std::string> post_data_;
  mutable std::string post_source_;
};

}  // namespace cdp
