#pragma once

// The WebSocket to the browser. Connecting (resolution, TCP, the HTTP upgrade) runs Asio and
// Beast async calls on a private io_context until they complete or the deadline passes.
// After the upgrade the socket is read and written directly, non-blocking, with the
// operating system's socket waits for the deadlines: a busy page sends thousands of small
// messages, and one read takes in every frame that has arrived. Messages are handed out in
// arrival order as views of the read buffer, neither copied nor parsed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "cdp/transport.hpp"
#include "cdp/transport_error.hpp"
#include "cdp/websocket_frames.hpp"

namespace cdp {

class WebSocketTransport final : public Transport {
 public:
  explicit WebSocketTransport(std::size_t max_message = kMaxMessage);
  ~WebSocketTransport() override;

  void connect(const std::string& host, const std::string& port, const std::string& target,
               Clock::time_point deadline) override;
  using Transport::send;
  void send(const std::string& text, Clock::time_point deadline,
            boost::system::error_code& ec) override;
  using Transport::receive;
  std::optional<std::string_view> receive(Clock::time_point until, Clock::duration gather) override;
  bool is_open() const override { return open_; }
  boost::system::error_code error() const override { return error_; }
  const std::string& close_reason() const override { return close_reason_; }
  void close(Clock::time_point deadline) override;

 private:
  std::optional<std::string_view> next_message();
  int read_some();
  bool write_all(const char* data, std::size_t size, Clock::time_point deadline);
  bool send_frame(std::uint8_t opcode, std::string_view payload, Clock::time_point deadline);
  void fail(boost::system::error_code error, const std::string& reason);
  void fail_with(const boost::system::error_code& error);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  websocket::FrameReader in_;
  bool drained_ = false;  // the last read emptied the socket
  Clock::time_point last_fill_{};
  std::string out_;
  std::uint64_t mask_state_ = 0;
  std::size_t max_message_;
  bool open_ = false;
  bool closing_ = false;
  boost::system::error_code error_;
  std::string close_reason_;
};

}  // namespace cdp
