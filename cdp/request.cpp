#include "cdp/request.hpp"

#include <utility>

#include "automation/errors.hpp"
#include "cdp/protocol.hpp"

namespace cdp {
namespace pr = protocol;

namespace {

constexpr std::size_t kKeptBodySize = std::size_t{1} << 20;

}  // namespace

CdpRequest::CdpRequest(std::shared_ptr<Session> session, network::RequestEvent&& event)
    : session_(std::move(session)),
      request_id_(std::move(event.request_id)),
      url_(std::move(event.url) + event.url_fragment),
      has_post_data_(event.has_post_data),
      method_(std::move(event.method)),
      headers_(std::move(event.headers)),
      post_data_(std::move(event.post_data)) {
  if (post_data_) post_source_ = "event";
}

CdpRequest::CdpRequest(std::shared_ptr<Session> session, network::RequestEvent&& head,
                       std::string text)
    : session_(std::move(session)),
      request_id_(std::move(head.request_id)),
      url_(std::move(head.url) + head.url_fragment),
      has_post_data_(head.has_post_data),
      text_(std::move(text)) {}

void CdpRequest::read_rest() const {
  if (text_.empty()) return;
  const std::string text = std::exchange(text_, {});
  network::RequestEvent event;
  if (network::read_request_event(text, event) != network::ReadResult::ok) {
    // Never taken: the head reader accepts only what the fast reader accepts.
    if (auto general = network::parse_request_event(text)) event = std::move(*general);
  }
  method_ = std::move(event.method);
  headers_ = std::move(event.headers);
  post_data_ = std::move(event.post_data);
  if (post_data_) post_source_ = "event";
}

std::optional<automation::Headers> CdpRequest::headers() const {
  read_rest();
  return headers_;
}

std::optional<std::string> CdpRequest::method() const {
  read_rest();
  return method_;
}

const std::string& CdpRequest::post_source() const {
  read_rest();
  return post_source_;
}

std::optional<std::string> CdpRequest::post_data() const {
  read_rest();
  if (post_data_ || !has_post_data_) return post_data_;
  // Straight from the reply's text into the body: a copy less of a body that may be tens of
  // megabytes.
  std::optional<std::string> body;
  session_->call_read(pr::kGetRequestPostData, {{"requestId", request_id_}},
                      [&](std::string_view message) {
                        std::string text;
                        const ReadResult read = network::read_post_data_reply(message, text);
                        if (read == ReadResult::ok) body = std::move(text);
                        return read;
                      });
  if (!body) {
    throw automation::ProtocolError(
        "Network.getRequestPostData gave no postData, or postData that cannot be read");
  }
  post_source_ = "fetched";
  // A large body is read again if asked for again rather than kept twice.
  if (body->size() <= kKeptBodySize) post_data_ = body;
  return body;
}

}  // namespace cdp
