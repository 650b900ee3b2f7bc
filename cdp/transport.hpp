#pragma once

// The message channel to the browser. The client needs only this: messages out, messages in,
// in arrival order, each call bounded by a deadline. WebSocketTransport speaks to a real
// browser; tests put a scripted peer in its place.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cdp {

using Clock = std::chrono::steady_clock;

class Transport {
 public:
  // Chromium sends whole responses as one message (a large POST body is inlined twice).
  static constexpr std::size_t kMaxMessage = std::size_t{256} << 20;

  Transport() = default;
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Opens ws://host:port/target. Throws automation::Error naming the failed stage.
  virtual void connect(const std::string& host, const std::string& port, const std::string& target,
                       Clock::time_point deadline) = 0;

  // Writes one message. On failure or at the deadline the connection is dropped and `ec`
  // says why (as error() does from then on).
  virtual void send(const std::string& text, Clock::time_point deadline,
                    boost::system::error_code& ec) = 0;
  // The same; false on failure.
  bool send(const std::string& text, Clock::time_point deadline) {
    boost::system::error_code ec;
    send(text, deadline, ec);
    return !ec;
  }

  // The next message, or nothing when `until` passes, a signal arrives or the connection is
  // gone. The view stays valid until the next receive() or close().
  //
  // With `gather`, the socket is read again only `gather` after the last read that brought
  // bytes, so that messages arriving close together come in one read and one wake-up (each
  // up to `gather` late). An idle socket is still waited on at once.
  virtual std::optional<std::string_view> receive(Clock::time_point until,
                                                  Clock::duration gather) = 0;
  std::optional<std::string_view> receive(Clock::time_point until) {
    return receive(until, Clock::duration::zero());
  }

  virtual bool is_open() const = 0;
  // Why the connection ended (no error while open): a TransportError, or the socket's.
  virtual boost::system::error_code error() const = 0;
  // The same for people, with what the code cannot say (empty while open).
  virtual const std::string& close_reason() const = 0;

  // Ends the connection: a close frame when possible, then the socket.
  virtual void close(Clock::time_point deadline) = 0;
};

}  // namespace cdp
