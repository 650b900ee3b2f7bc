#pragma once

// The WebSocket to the browser. Every operation runs Beast's async calls on a private
// io_context until it completes or its deadline passes (Beast's blocking calls cannot time
// out). One read is always outstanding; messages are queued in arrival order.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace cdp {

using Clock = std::chrono::steady_clock;

class Transport {
 public:
  // Chromium sends whole responses as one message (a large POST body is inlined twice).
  static constexpr std::size_t kMaxMessage = std::size_t{256} << 20;

  explicit Transport(std::size_t max_message = kMaxMessage);

  // The other end of a transport without a socket (tests and fuzzing): it gets every text
  // sent and hands out what is received; the connection ends when it has nothing more.
  class Peer {
   public:
    virtual ~Peer() = default;
    virtual void sent(const std::string& text) = 0;
    virtual std::optional<std::string> next() = 0;
  };
  // An open transport that talks to `peer` only.
  explicit Transport(std::shared_ptr<Peer> peer);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Opens ws://host:port/target. Throws automation::Error naming the failed stage.
  void connect(const std::string& host, const std::string& port, const std::string& target,
               Clock::time_point deadline);

  // Writes one text frame. On failure or at the deadline the connection is dropped and
  // false is returned.
  bool send(const std::string& text, Clock::time_point deadline);

  // The next message, or nothing when `until` passes or the connection is gone.
  std::optional<std::string> receive(Clock::time_point until);

  bool is_open() const { return open_; }
  // Why the connection ended (empty while open).
  const std::string& close_reason() const { return close_reason_; }

  // Ends the connection: a close frame when possible, then the socket.
  void close(Clock::time_point deadline);

 private:
  void start_read();
  void fail(const std::string& reason);
  void run_until(Clock::time_point until, const bool& done);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> inbound_;
  std::size_t max_message_;
  bool open_ = false;
  bool reading_ = false;
  std::string close_reason_;
  std::shared_ptr<Peer> peer_;
};

}  // namespace cdp
