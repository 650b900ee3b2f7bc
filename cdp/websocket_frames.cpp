#include "cdp/websocket_frames.hpp"

#include <cstring>
#include <optional>

namespace cdp::websocket {
FrameReader::FrameReader(std::size_t max_message, std::size_t read_size)
    : data_(std::make_unique_for_overwrite<char[]>(read_size)),
      capacity_(read_size),
      max_message_(max_message),
      read_size_(read_size) {}

void FrameReader::make_room(std::size_t frame_size) {
  if (capacity_ - begin_ >= frame_size) return;
  const std::size_t live = end_ - begin_;
  if (frame_size <= capacity_) {
    std::memmove(data_.get(), data_.get() + begin_, live);
  } else {
    auto bigger = std::make_unique_for_overwrite<char[]>(frame_size);
    std::memcpy(bigger.get(), data_.get() + begin_, live);
    data_ = std::move(bigger);
    capacity_ = frame_size;
  }
  begin_ = 0;
  end_ = live;
}

char* FrameReader::prepare(std::size_t& room) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (needed_ > capacity_ - begin_) {
    make_room(needed_);  // the frame that is coming must fit whole
  } else if (capacity_ - end_ < read_size_ / 4 && begin_ > 0) {
    make_room(capacity_);  // little room left at the end: move the partial frame to the front
  }
  if (end_ == capacity_) make_room(end_ - begin_ + read_size_);
  room = capacity_ - end_;
  return data_.get() + end_;
}

void FrameReader::commit(std::size_t n) { end_ += n; }

void FrameReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t room = 0;
    char* at = prepare(room);
    const std::size_t n = std::min(room, bytes.size());
    std::memcpy(at, bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

void FrameReader::done() {
  if (fragments_handed_out_) {
    fragments_handed_out_ = false;
    fragments_.clear();
    if (fragments_.capacity() > 16 * read_size_) std::string().swap(fragments_);
  }
  if (begin_ == end_ && capacity_ > 16 * read_size_) {
    data_ = std::make_unique_for_overwrite<char[]>(read_size_);
    capacity_ = read_size_;
    begin_ = end_ = 0;
  }
}

namespace {

struct FrameHead {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  bool reserved = false;  // any of RSV1-3
  std::size_t size = 0;   // of the head itself
  std::uint64_t length = 0;
};

// The head of the frame at `p`, once all of it is there.
std::optional<FrameHead> read_head(const unsigned char* p, std::size_t avail) {
  if (avail < 2) return std::nullopt;
  FrameHead h;
  h.fin = (p[0] & 0x80) != 0;
  h.reserved = (p[0] & 0x70) != 0;
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  h.size = 2;
  h.length = p[1] & 0x7F;
  if (h.length == 126) {
    h.size = 4;
    if (avail < h.size) return std::nullopt;
    h.length = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (h.length == 127) {
    h.size = 10;
    if (avail < h.size) return std::nullopt;
    h.length = 0;
    for (int i = 2; i < 10; ++i) h.length = (h.length << 8) | p[i];
  }
  return h;
}

// What is wrong with a frame of this head here, if anything.
const char* framing_problem(const FrameHead& h, bool in_fragments) {
  const bool control = (h.opcode & 0x8) != 0;
  if (h.masked) return "a masked frame";
  if (h.reserved) return "reserved bits set";
  if (control ? h.opcode > kPong : h.opcode > kBinary) return "an unknown opcode";
  if (control && (!h.fin || h.length > 125)) return "a fragmented or long control frame";
  if (h.opcode == kContinuation && !in_fragments) return "a continuation outside a message";
  if ((h.opcode == kText || h.opcode == kBinary) && in_fragments) {
    return "a new message inside a fragmented one";
  }
  return nullptr;
}

}  // namespace

FrameReader::Item FrameReader::next() {
  if (stopped_ != Item::none) return {stopped_, stop_text_};
  auto stop = [&](Item::Kind kind, std::string text) -> Item {
    stopped_ = kind;
    stop_text_ = std::move(text);
    return {stopped_, stop_text_};
  };
  for (;;) {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.get() + begin_);
    const std::size_t avail = end_ - begin_;
    const std::optional<FrameHead> h = read_head(p, avail);
    if (!h) return {};
    if (const char* bad = framing_problem(*h, in_fragments_)) return stop(Item::fault, bad);
    if ((h->opcode & 0x8) == 0) {
      // Checked before the frame is in: a huge length must not make the buffer grow.
      const std::uint64_t before = h->opcode == kContinuation ? fragments_.size() : 0;
      if (h->length > max_message_ || before + h->length > max_message_) {
        return stop(Item::too_large, {});
      }
    }
    const std::size_t frame_size = h->size + static_cast<std::size_t>(h->length);
    if (avail < frame_size) {
      needed_ = frame_size;
      return {};
    }
    needed_ = 0;
    const std::string_view payload(reinterpret_cast<const char*>(p) + h->size,
                                   static_cast<std::size_t>(h->length));
    begin_ += frame_size;
    switch (h->opcode) {
      case kText:
      case kBinary:
        if (h->fin) return {Item::message, payload};
        fragments_.assign(payload);
        in_fragments_ = true;
        break;
      case kContinuation:
        fragments_.append(payload);
        if (h->fin) {
          in_fragments_ = false;
          fragments_handed_out_ = true;
          return {Item::message, fragments_};
        }
        break;
      case kClose:
        return stop(Item::close, std::string(payload));
      case kPing:
        return {Item::ping, payload};
      default:  // pong
        break;
    }
  }
}

void encode_client_frame(std::uint8_t opcode, std::string_view payload, const unsigned char mask[4],
                         std::string& out) {
  const std::size_t n = payload.size();
  out.clear();
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  const std::size_t at = out.size();
  out.append(payload);
  char* q = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) q[i] = static_cast<char>(q[i] ^ mask[i & 3]);
}

}  // namespace cdp::websocket
