#include "cdp/request.hpp"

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
      method_(std::move(event.method)),
      headers_(std::move(event.headers)),
      has_post_data_(event.has_post_data),
      post_data_(std::move(event.post_data)) {
  if (post_data_) post_source_ = "event";
}

std::optional<std::string> CdpRequest::post_data() const {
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
