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
  // From the head of the event (read_request_event_head) and the event's text: the method,
  // the headers and the body are read from it when first asked for. Most requests are
  // looked at by their URL only.
  CdpRequest(std::shared_ptr<Session> session, network::RequestEvent&& head, std::string text);

  std::optional<std::string> url() const override { return url_; }
  std::optional<automation::Headers> headers() const override;
  // The body: from the event when it carries one, else read from the browser once.
  std::optional<std::string> post_data() const override;

  std::optional<std::string> method() const override;
  const std::string& request_id() const { return request_id_; }
  // "event" (carried by the event), "fetched" (read on demand), "" (no body, or not read yet).
  const std::string& post_source() const;

 private:
  void read_rest() const;

  std::shared_ptr<Session> session_;
  std::string request_id_;
  std::string url_;
  bool has_post_data_ = false;
  mutable std::string text_;  // the event, until its rest is read
  mutable std::string method_;
  mutable automation::Headers headers_;
  mutable std::optional<std::string> post_data_;
  mutable std::string post_source_;
};

}  // namespace cdp
