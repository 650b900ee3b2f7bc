#pragma once

// Why the connection to the browser failed or ended, as error codes of their own category.
// A socket that fails reports the operating system's code instead.

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace cdp {

enum class TransportError {
  closed = 1,         // we closed it
  closed_by_peer,     // the browser closed it (its close frame, or nothing more to say)
  write_timed_out,    // the browser took in nothing until the writer's deadline
  message_too_large,  // a message over the transport's limit
  bad_framing,        // the WebSocket framing is broken
};

const boost::system::error_category& transport_category() noexcept;

inline boost::system::error_code make_error_code(TransportError e) noexcept {
  return {static_cast<int>(e), transport_category()};
}

}  // namespace cdp

template <>
struct boost::system::is_error_code_enum<cdp::TransportError> : std::true_type {};
