// Feeds raw bytes, as a server could send them, through the transport's WebSocket frame
// reader, and checks it against a plain reading of the same bytes taken whole.
//
// Input:
//   byte 0  how the bytes arrive: pieces of (byte0 % 97) + 1 bytes, and the reader's read size
//   byte 1  the message size limit: (byte1 + 1) * 16 bytes, or 256 MiB for 255
//   rest    the byte stream
//
// Checked: the same items (messages, pings, close, fault) in the same order whatever the
// pieces; nothing longer than the limit handed out; the buffer never far larger than the
// largest frame it may hold; after the end of the stream (a fault or a close) only that end
// again; and each message framed by the client writer and read back unmasked is the same.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdp/websocket_frames.hpp"

namespace {
using cdp::websocket::FrameReader;
using Item = FrameReader::Item;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  std::abort();
}

struct Got {
  Item::Kind kind;
  std::string payload;
  bool operator==(const Got&) const = default;
};

// The frames of `bytes` read whole, frame by frame, by the protocol's rules.
std::vector<Got> reference(std::string_view bytes, std::size_t max_message) {
  std::vector<Got> out;
  std::string pieces;
  bool in_pieces = false;
  std::size_t at = 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (;;) {
    if (bytes.size() - at < 2) return out;
    const bool fin = b(at) & 0x80;
    const int op = b(at) & 0x0F;
    std::uint64_t len = b(at + 1) & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (bytes.size() - at < 4) return out;
      len = (std::uint64_t{b(at + 2)} << 8) | b(at + 3);
      head = 4;
    } else if (len == 127) {
      if (bytes.size() - at < 10) return out;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b(at + 2 + i);
      head = 10;
    }
    const bool control = op >= 8;
    const bool known = op <= 2 || (op >= 8 && op <= 10);
    if ((b(at + 1) & 0x80) || (b(at) & 0x70) || !known || (control && (!fin || len > 125)) ||
        (op == 0 && !in_pieces) || ((op == 1 || op == 2) && in_pieces)) {
      out.push_back({Item::fault, {}});
      return out;
    }
    if (!control && (len > max_message || (op == 0 && pieces.size() + len > max_message))) {
      out.push_back({Item::too_large, {}});
      return out;
    }
    if (bytes.size() - at - head < len) return out;
    const std::string payload(bytes.substr(at + head, len));
    at += head + len;
    if (op == 1 || op == 2) {
      if (fin) {
        out.push_back({Item::message, payload});
      } else {
        pieces = payload;
        in_pieces = true;
      }
    } else if (op == 0) {
      pieces += payload;
      if (fin) {
        out.push_back({Item::message, pieces});
        pieces.clear();
        in_pieces = false;
      }
    } else if (op == 8) {
      out.push_back({Item::close, payload});
      return out;
    } else if (op == 9) {
      out.push_back({Item::ping, payload});
    }
  }
}

// What the client writer makes of `payload`, unmasked again.
void check_writer(std::string_view payload, const unsigned char mask[4]) {
  std::string frame;
  cdp::websocket::encode_client_frame(cdp::websocket::kText, payload, mask, frame);
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(frame[i]); };
  if (frame.size() < 6 || b(0) != 0x81 || !(b(1) & 0x80)) fault("a bad client frame head");
  std::uint64_t len = b(1) & 0x7F;
  std::size_t head = 2;
  if (len == 126) {
    len = (std::uint64_t{b(2)} << 8) | b(3);
    head = 4;
    if (len < 126) fault("a short length in the 16-bit form");
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
    head = 10;
    if (len <= 0xFFFF) fault("a short length in the 64-bit form");
  }
  if (len != payload.size() || frame.size() != head + 4 + len) fault("a wrong client length");
  if (std::memcmp(frame.data() + head, mask, 4) != 0) fault("the mask is not the one given");
  for (std::size_t i = 0; i < len; ++i) {
    if ((b(head + 4 + i) ^ mask[i & 3]) != static_cast<unsigned char>(payload[i])) {
      fault("a badly masked payload");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] % 97 + 1;
  const std::size_t read_size = std::size_t{4} << (data[0] % 11);  // 4 bytes to 4 KiB
  const std::size_t max_message = data[1] == 255 ? std::size_t{256} << 20 : (data[1] + 1u) * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const unsigned char mask[4] = {data[0], data[1], 0x5A, 0xA5};

  const std::vector<Got> expected = reference(bytes, max_message);

  FrameReader reader(max_message, read_size);
  std::vector<Got> got;
  bool ended = false;
  for (std::size_t at = 0; at < bytes.size() && !ended; at += piece) {
    reader.feed(bytes.substr(at, piece));
    for (Item item = reader.next(); item.kind != Item::none; item = reader.next()) {
      // A fault's payload says what is wrong; the whole reading only tells that it is.
      const bool broken = item.kind == Item::fault || item.kind == Item::too_large;
      got.push_back({item.kind, broken ? std::string() : std::string(item.payload)});
      if (item.kind == Item::message) {
        if (item.payload.size() > max_message) fault("a message over the limit");
        check_writer(item.payload, mask);
        reader.done();
        continue;
      }
      if (item.kind == Item::ping) continue;
      // The end of the stream: it stays the end.
      const Item again = reader.next();
      if (again.kind != item.kind || again.payload != item.payload) {
        fault("the end of the stream did not stay the end");
      }
      ended = true;
      break;
    }
    // A frame still coming makes room for its whole length at once, up to the limit; nothing
    // else grows the buffer past a read's size beyond the bytes it holds.
    const std::size_t frame_limit = std::max<std::size_t>(max_message + 14, 127);
    if (reader.capacity() > std::max({read_size, frame_limit, bytes.size()}) + read_size) {
      fault("the buffer grew past what the frames need");
    }
  }
  if (got != expected) {
    std::fprintf(stderr, "reader gave %zu items, the whole reading %zu\n", got.size(),
                 expected.size());
    fault("the pieces changed what was read");
  }
  return 0;
}
