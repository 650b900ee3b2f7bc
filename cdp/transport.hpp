#pragma once

// The WebSocket to the browser. Connecting (resolution, TCP, the HTTP upgrade) runs Asio and
// Beast async calls on a private io_context until they complete or the deadline passes.
// After the upgrade the socket is read and written directly, non-blocking, with ppoll for
// the deadlines: a busy page sends thousands of small messages, and one read takes in every
// frame that has arrived. Messages are handed out in arrival order as views of the read
// buffer, neither copied nor parsed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  // The next message, or nothing when `until` passes or the connection is gone. The view
  // stays valid until the next receive() or close().
  //
  // With `gather`, the socket is read again only `gather` after the last read that brought
  // bytes, so that messages arriving close together come in one read and one wake-up (each
  // up to `gather` late). An idle socket is still waited on at once.
  std::optional<std::string_view> receive(Clock::time_point until,
                                          Clock::duration gather = Clock::duration::zero());

  bool is_open() const { return open_; }
  // Why the connection ended (empty while open).
  const std::string& close_reason() const { return close_reason_; }

  // Ends the connection: a close frame when possible, then the socket.
  void close(Clock::time_point deadline);

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;  // first unread byte
    std::size_t end = 0;    // one past the last byte read
  };

  std::optional<std::string_view> next_message();
  bool make_room(std::size_t frame_size);
  int read_some();
  bool wait_readable(Clock::time_point until);
  bool write_all(const char* data, std::size_t size, Clock::time_point deadline);
  bool send_frame(std::uint8_t opcode, std::string_view payload, Clock::time_point deadline);
  void fail(const std::string& reason);
  void fail_errno(int err);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  int fd_ = -1;
  Buffer in_;
  std::string fragments_;  // a message that came in pieces
  bool in_fragments_ = false;
  bool fragments_handed_out_ = false;
  bool drained_ = false;  // the last read emptied the socket
  Clock::time_point last_fill_{};
  std::string out_;
  std::uint64_t mask_state_ = 0;
  std::size_t max_message_;
  bool open_ = false;
  bool closing_ = false;
  std::string close_reason_;
  std::shared_ptr<Peer> peer_;
  std::string peer_message_;
};

}  // namespace cdp
