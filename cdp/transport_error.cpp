#include "cdp/transport_error.hpp"

#include <string>

namespace cdp {
namespace {

class TransportCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "cdp.transport"; }
  std::string message(int value) const override {
    switch (static_cast<TransportError>(value)) {
      case TransportError::closed:
        return "the connection was closed";
      case TransportError::closed_by_peer:
        return "the browser closed the connection";
      case TransportError::write_timed_out:
        return "writing to the browser timed out";
      case TransportError::message_too_large:
        return "the browser sent a message that is too large";
      case TransportError::bad_framing:
        return "the browser broke the WebSocket framing";
    }
    return "unknown transport error";
  }
};

}  // namespace

const boost::system::error_category& transport_category() noexcept {
  static const TransportCategory category;
  return category;
}

}  // namespace cdp
