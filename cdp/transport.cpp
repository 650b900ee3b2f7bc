#include "cdp/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>
#include <thread>

#include "automation/errors.hpp"
#include "net/resolve.hpp"

namespace cdp {
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// One read takes up to this much; the buffer grows only for a frame that does not fit.
constexpr std::size_t kReadSize = std::size_t{64} << 10;
// Less free space than this at the end of the buffer: move the partial frame to the front.
constexpr std::size_t kMinRead = std::size_t{16} << 10;
// A buffer grown for a huge message is given back once the message is handed out.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
constexpr std::chrono::seconds kControlReplyTimeout{2};

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

timespec to_timespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

// One thread only ever runs this io_context, so it needs no locking.
Transport::Transport(std::size_t max_message)
    : ioc_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE), socket_(ioc_), max_message_(max_message) {
  std::random_device seed;
  mask_state_ = (std::uint64_t{seed()} << 32) | seed() | 1;
}

Transport::~Transport() {
  error_code ignored;
  socket_.close(ignored);
}

namespace {

// Runs `ioc` until `done` or `until`.
void run_until(boost::asio::io_context& ioc, Clock::time_point until, const bool& done) {
  while (!done && Clock::now() < until) {
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_until(until) == 0 && ioc.stopped() && !done) return;  // out of work
  }
}

// Why a 101 answer does not open a WebSocket we can use; empty when it does.
std::string upgrade_problem(const http::response<http::string_body>& res, std::string_view key) {
  if (res.result() != http::status::switching_protocols) {
    return "the server answered " + std::to_string(res.result_int()) + " " +
           std::string(res.reason());
  }
  if (!http::token_list{res[http::field::upgrade]}.exists("websocket") ||
      !http::token_list{res[http::field::connection]}.exists("upgrade")) {
    return "the server did not switch to the WebSocket protocol";
  }
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  if (res[http::field::sec_websocket_accept] != std::string_view(accept.data(), accept.size())) {
    return "the server's Sec-WebSocket-Accept does not match the key";
  }
  // We ask for no extension (compression in particular), so frames are plain.
  if (res.count(http::field::sec_websocket_extensions) != 0) {
    return "the server turned on an extension that was not asked for";
  }
  return {};
}

}  // namespace

void Transport::connect(const std::string& host, const std::string& port, const std::string& target,
                        Clock::time_point deadline) {
  const std::string host_header =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  const std::string where = " ws://" + host_header + target;

  unsigned long port_number = 0;
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos &&
                       (port_number = std::stoul(port)) <= 65535;
  if (!port_ok) throw automation::Error("invalid port in" + where);
  error_code resolve_error;
  const tcp::resolver::results_type endpoints =
      net::resolve_until(host, static_cast<std::uint16_t>(port_number), deadline, resolve_error);
  if (resolve_error == boost::system::errc::timed_out) {
    throw automation::Error("timed out resolving" + where);
  }
  if (resolve_error) {
    throw automation::Error("failed resolving" + where + ": " + resolve_error.message());
  }

  boost::beast::websocket::detail::sec_ws_key_type key;
  boost::beast::websocket::detail::make_sec_ws_key(key);
  const std::string_view key_text(key.data(), key.size());
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key_text);
  req.set(http::field::sec_websocket_version, "13");
  boost::beast::flat_buffer head;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 20);

  error_code result;
  const char* stage = "connecting to";
  bool done = false;
  auto finish = [&](error_code ec) {
    result = ec;
    done = true;
  };
  boost::asio::async_connect(socket_, endpoints, [&](error_code ec, const tcp::endpoint&) {
    if (ec) return finish(ec);
    stage = "the WebSocket handshake with";
    http::async_write(socket_, req, [&](error_code ec, std::size_t) {
      if (ec) return finish(ec);
      http::async_read(socket_, head, parser, [&](error_code ec, std::size_t) { finish(ec); });
    });
  });
  run_until(ioc_, deadline, done);
  error_code ignored;
  if (!done) {
    socket_.close(ignored);
    ioc_.restart();
    ioc_.run();  // the cancelled handlers
    throw automation::Error(std::string("timed out ") + stage + where);
  }
  if (result) {
    socket_.close(ignored);
    throw automation::Error(std::string("failed ") + stage + where + ": " + result.message());
  }
  if (const std::string problem = upgrade_problem(parser.get(), key_text); !problem.empty()) {
    socket_.close(ignored);
    throw automation::Error("failed the WebSocket handshake with" + where + ": " + problem);
  }
  socket_.set_option(tcp::no_delay(true), ignored);
  fd_ = socket_.native_handle();
  // Frames the server sent right behind its answer are the first bytes of the stream.
  const std::size_t early = head.size();
  in_.capacity = std::max(kReadSize, early);
  in_.data = std::make_unique_for_overwrite<char[]>(in_.capacity);
  if (early) std::memcpy(in_.data.get(), head.data().data(), early);
  in_.begin = 0;
  in_.end = early;
  open_ = true;
}

void Transport::fail(const std::string& reason) {
  if (!open_) return;
  open_ = false;
  // Whatever ends a connection we are closing, it is our close.
  close_reason_ = closing_ ? "the connection was closed" : reason;
  error_code ignored;
  socket_.close(ignored);
  fd_ = -1;
}

void Transport::fail_errno(int err) {
  fail("the connection to the browser was lost (" + std::system_category().message(err) + ")");
}

bool Transport::write_all(const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        fail("writing to the browser timed out");
        return false;
      }
      pollfd pfd{fd_, POLLOUT, 0};
      const timespec ts = to_timespec(left);
      ::ppoll(&pfd, 1, &ts, nullptr);  // errors show in the next send
      continue;
    }
    fail_errno(n < 0 ? errno : EPIPE);
    return false;
  }
  return true;
}

bool Transport::send_frame(std::uint8_t opcode, std::string_view payload,
                           Clock::time_point deadline) {
  const std::size_t n = payload.size();
  out_.clear();
  out_.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out_.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out_.push_back(static_cast<char>(0x80 | 126));
    out_.push_back(static_cast<char>(n >> 8));
    out_.push_back(static_cast<char>(n & 0xFF));
  } else {
    out_.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  // Client frames are masked; the key only has to vary (xorshift64*).
  mask_state_ ^= mask_state_ >> 12;
  mask_state_ ^= mask_state_ << 25;
  mask_state_ ^= mask_state_ >> 27;
  const std::uint64_t bits = mask_state_ * 0x2545F4914F6CDD1DULL;
  unsigned char key[4];
  std::memcpy(key, &bits, 4);
  out_.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t at = out_.size();
  out_.append(payload);
  char* p = out_.data() + at;
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
  const bool ok = write_all(out_.data(), out_.size(), deadline);
  if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  return ok;
}

bool Transport::send(const std::string& text, Clock::time_point deadline) {
  if (!open_) return false;
  if (peer_) {
    peer_->sent(text);
    return open_;
  }
  return send_frame(kText, text, deadline) && open_;
}

bool Transport::make_room(std::size_t frame_size) {
  if (in_.capacity - in_.begin >= frame_size) return true;
  const std::size_t live = in_.end - in_.begin;
  if (frame_size <= in_.capacity) {
    std::memmove(in_.data.get(), in_.data.get() + in_.begin, live);
  } else {
    auto bigger = std::make_unique_for_overwrite<char[]>(frame_size);
    std::memcpy(bigger.get(), in_.data.get() + in_.begin, live);
    in_.data = std::move(bigger);
    in_.capacity = frame_size;
  }
  in_.begin = 0;
  in_.end = live;
  return true;
}

std::optional<std::string_view> Transport::next_message() {
  for (;;) {
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data.get() + in_.begin);
    const std::size_t avail = in_.end - in_.begin;
    if (avail < 2) return std::nullopt;
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    std::size_t head = 2;
    std::uint64_t len = p[1] & 0x7F;
    if (len == 126) {
      head = 4;
      if (avail < head) return std::nullopt;
      len = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (len == 127) {
      head = 10;
      if (avail < head) return std::nullopt;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
    }
    const char* bad = nullptr;
    const bool control = (opcode & 0x8) != 0;
    if (p[1] & 0x80) {
      bad = "a masked frame";
    } else if (p[0] & 0x70) {
      bad = "reserved bits set";
    } else if (control ? opcode > kPong : opcode > kBinary) {
      bad = "an unknown opcode";
    } else if (control && (!fin || len > 125)) {
      bad = "a fragmented or long control frame";
    } else if (opcode == kContinuation && !in_fragments_) {
      bad = "a continuation outside a message";
    } else if ((opcode == kText || opcode == kBinary) && in_fragments_) {
      bad = "a new message inside a fragmented one";
    }
    if (bad) {
      fail(std::string("the browser broke the WebSocket framing (") + bad + ")");
      return std::nullopt;
    }
    if (!control) {
      const std::uint64_t before = opcode == kContinuation ? fragments_.size() : 0;
      if (len > max_message_ || before + len > max_message_) {
        fail("the browser sent a message larger than " + std::to_string(max_message_ >> 20) +
             " MiB");
        return std::nullopt;
      }
    }
    const std::size_t frame_size = head + static_cast<std::size_t>(len);
    if (avail < frame_size) {
      make_room(frame_size);
      return std::nullopt;
    }
    const std::string_view payload(reinterpret_cast<const char*>(p) + head,
                                   static_cast<std::size_t>(len));
    in_.begin += frame_size;
    switch (opcode) {
      case kText:
      case kBinary:
        if (fin) return payload;
        fragments_.assign(payload);
        in_fragments_ = true;
        break;
      case kContinuation:
        fragments_.append(payload);
        if (fin) {
          in_fragments_ = false;
          fragments_handed_out_ = true;
          return std::string_view(fragments_);
        }
        break;
      case kClose:
        if (!closing_) {
          // Answer with its status code; then the browser ends the TCP connection.
          send_frame(kClose, payload.substr(0, payload.size() >= 2 ? 2 : 0),
                     Clock::now() + kControlReplyTimeout);
        }
        fail("the browser closed the connection");
        return std::nullopt;
      case kPing:
        if (!send_frame(kPong, payload, Clock::now() + kControlReplyTimeout)) {
          return std::nullopt;
        }
        break;
      default:  // pong
        break;
    }
  }
}

int Transport::read_some() {
  if (in_.begin == in_.end) {
    in_.begin = in_.end = 0;
  } else if (in_.capacity - in_.end < kMinRead && in_.begin > 0) {
    make_room(in_.capacity);  // moves the partial frame to the front
  }
  if (in_.end == in_.capacity) make_room(in_.end - in_.begin + kReadSize);
  const std::size_t room = in_.capacity - in_.end;
  const ssize_t n = ::recv(fd_, in_.data.get() + in_.end, room, MSG_DONTWAIT);
  if (n > 0) {
    in_.end += static_cast<std::size_t>(n);
    drained_ = static_cast<std::size_t>(n) < room;
    last_fill_ = Clock::now();
    return 1;
  }
  if (n == 0) {
    fail("the connection to the browser was lost (End of file)");
    return -1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    drained_ = true;
    return 0;
  }
  if (errno == EINTR) return 0;
  fail_errno(errno);
  return -1;
}

bool Transport::wait_readable(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return false;
  pollfd pfd{fd_, POLLIN, 0};
  const timespec ts = to_timespec(left);
  // Errors and hang-ups count as readable: the next read reports them.
  return ::ppoll(&pfd, 1, &ts, nullptr) > 0;
}

std::optional<std::string_view> Transport::receive(Clock::time_point until,
                                                   Clock::duration gather) {
  if (peer_) {
    if (!open_ || Clock::now() >= until) return std::nullopt;
    if (auto msg = peer_->next()) {
      peer_message_ = std::move(*msg);
      return std::string_view(peer_message_);
    }
    fail("the peer has nothing more to say");
    return std::nullopt;
  }
  // The message handed out last is done with.
  if (fragments_handed_out_) {
    fragments_handed_out_ = false;
    fragments_.clear();
    if (fragments_.capacity() > kKeepCapacity) std::string().swap(fragments_);
  }
  if (in_.begin == in_.end && in_.capacity > kKeepCapacity) {
    in_.data = std::make_unique_for_overwrite<char[]>(kReadSize);
    in_.capacity = kReadSize;
    in_.begin = in_.end = 0;
  }
  for (;;) {
    if (!open_) return std::nullopt;
    if (auto msg = next_message()) return msg;
    if (!open_) return std::nullopt;
    if (gather > Clock::duration::zero()) {
      const auto next_read = last_fill_ + gather;
      if (Clock::now() < next_read) {
        std::this_thread::sleep_until(std::min(until, next_read));
        drained_ = false;  // look again: bytes may have come meanwhile
      }
    }
    if (!drained_) {
      const int got = read_some();
      if (got > 0) continue;
      if (got < 0) return std::nullopt;
    }
    if (!wait_readable(until)) return std::nullopt;
    drained_ = false;
  }
}

void Transport::close(Clock::time_point deadline) {
  if (!open_) return;
  if (peer_) return fail("the connection was closed");
  closing_ = true;
  if (send_frame(kClose, std::string_view("\x03\xE8", 2), deadline)) {
    // Until the browser's own close frame; what comes before it is dropped.
    while (open_ && Clock::now() < deadline) receive(deadline);
  }
  fail("the connection was closed");
}

}  // namespace cdp
