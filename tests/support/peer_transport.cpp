#include "tests/support/peer_transport.hpp"

namespace test_support {

PeerTransport::PeerTransport(std::shared_ptr<Peer> peer)
    : peer_(std::move(peer)), open_(peer_ != nullptr) {}

void PeerTransport::connect(const std::string&, const std::string&, const std::string&,
                            cdp::Clock::time_point) {}

void PeerTransport::fail(cdp::TransportError error, const std::string& reason) {
  if (!open_) return;
  open_ = false;
  error_ = error;
  close_reason_ = reason;
}

void PeerTransport::send(const std::string& text, cdp::Clock::time_point,
                         boost::system::error_code& ec) {
  if (open_) peer_->sent(text);
  ec = open_ ? boost::system::error_code{} : error_;
}

std::optional<std::string_view> PeerTransport::receive(cdp::Clock::time_point until,
                                                       cdp::Clock::duration) {
  if (!open_ || cdp::Clock::now() >= until) return std::nullopt;
  if (auto msg = peer_->next()) {
    message_ = std::move(*msg);
    return std::string_view(message_);
  }
  fail(cdp::TransportError::closed_by_peer, "the peer has nothing more to say");
  return std::nullopt;
}

void PeerTransport::close(cdp::Clock::time_point) {
  fail(cdp::TransportError::closed, "the connection was closed");
}

}  // namespace test_support
