#pragma once

// WebSocket framing without a socket: the reader takes the bytes a server sent, in whatever
// pieces they came, and gives back whole messages and the control frames that want an
// answer; the writer builds a client's masked frame. The transport moves the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cdp::websocket {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

class FrameReader {
 public:
  // One read takes up to `read_size` bytes; the buffer grows only for a frame that does not
  // fit, and one grown past 16 reads is given back once its message is done with. (The
  // fuzzer takes small reads to reach the buffer's edges with small inputs.)
  explicit FrameReader(std::size_t max_message, std::size_t read_size = kReadSize);
  static constexpr std::size_t kReadSize = std::size_t{64} << 10;

  // Where the next read goes and how much fits; `room` is never 0. Moves the unread bytes
  // (invalidating what next() handed out) and grows the buffer only for a frame that does
  // not fit.
  char* prepare(std::size_t& room);
  // `n` bytes were read into what prepare() gave.
  void commit(std::size_t n);
  // prepare() and commit() for bytes at hand.
  void feed(std::string_view bytes);

  struct Item {
    enum Kind {
      none,       // nothing complete yet: read more
      message,    // a whole text or binary message
      ping,       // answer with a pong of the same payload
      close,      // the server's close frame; payload: its status code and reason
      fault,      // the framing is broken; payload: what is wrong (the stream is unusable)
      too_large,  // a message longer than max_message (the stream is unusable)
    } kind = none;
    // Valid until the next prepare(), feed() or done().
    std::string_view payload;
  };
  // The next complete item; pongs are taken in silently. After a fault, a message too
  // large or a close, only the same item comes again.
  Item next();

  // The message handed out last is done with: its pieces and an oversized buffer are given
  // back.
  void done();

  bool has_unread() const { return begin_ != end_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void make_room(std::size_t frame_size);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
  std::string fragments_;  // a message that came in pieces
  bool in_fragments_ = false;
  bool fragments_handed_out_ = false;
  std::size_t max_message_;
  std::size_t read_size_;
  std::size_t needed_ = 0;           // the size of the frame that is not complete yet
  Item::Kind stopped_ = Item::none;  // the fault or close that ended the stream
  std::string stop_text_;            // its payload
};

// A client frame (FIN set, masked with `mask`) of `payload` into `out` (replacing it).
void encode_client_frame(std::uint8_t opcode, std::string_view payload, const unsigned char mask[4],
                         std::string& out);

}  // namespace cdp::websocket
