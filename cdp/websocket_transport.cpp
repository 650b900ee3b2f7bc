#include "cdp/websocket_transport.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstring>
#include <random>
#include <thread>

#include "automation/errors.hpp"
#include "cdp/websocket_handshake.hpp"
#include "net/http_exchange.hpp"
#include "os/socket_wait.hpp"

namespace cdp {
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using websocket::FrameReader;

namespace {

// A buffer for sending grown for a huge message is given back once it is sent.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
constexpr std::chrono::seconds kControlReplyTimeout{2};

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
  if (res[http::field::sec_websocket_accept] != websocket::accept_for(key)) {
    return "the server's Sec-WebSocket-Accept does not match the key";
  }
  // We ask for no extension (compression in particular), so frames are plain.
  if (res.count(http::field::sec_websocket_extensions) != 0) {
    return "the server turned on an extension that was not asked for";
  }
  return {};
}

std::string random_key() {
  std::random_device seed;
  std::array<std::uint8_t, 16> nonce{};
  for (auto& b : nonce) b = static_cast<std::uint8_t>(seed());
  return websocket::make_key(nonce);
}

// The port text of a WebSocket address, as a number.
std::optional<std::uint16_t> port_number(const std::string& port) {
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(port);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// One thread only ever runs this io_context, so it needs no locking.
WebSocketTransport::WebSocketTransport(std::size_t max_message)
    : ioc_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE),
      socket_(ioc_),
      in_(max_message),
      max_message_(max_message) {
  std::random_device seed;
  mask_state_ = (std::uint64_t{seed()} << 32) | seed() | 1;
}

WebSocketTransport::~WebSocketTransport() {
  error_code ignored;
  socket_.close(ignored);
}

void WebSocketTransport::connect(const std::string& host, const std::string& port,
                                 const std::string& target, Clock::time_point deadline) {
  const std::string host_header =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  const std::string where = " ws://" + host_header + target;

  const auto number = port_number(port);
  if (!number) throw automation::Error("invalid port in" + where);
  const std::string key = random_key();
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  boost::beast::flat_buffer head;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{1} << 20);

  net::ExchangeStage stage = net::ExchangeStage::resolve;
  const error_code result =
      net::http_exchange(ioc_, socket_, host, *number, req, head, parser, deadline, stage);
  if (result) {
    const char* what = stage == net::ExchangeStage::resolve   ? "resolving"
                       : stage == net::ExchangeStage::connect ? "connecting to"
                                                              : "the WebSocket handshake with";
    if (result == boost::system::errc::timed_out) {
      throw automation::Error(std::string("timed out ") + what + where);
    }
    throw automation::Error(std::string("failed ") + what + where + ": " + result.message());
  }
  error_code ignored;
  if (const std::string problem = upgrade_problem(parser.get(), key); !problem.empty()) {
    socket_.close(ignored);
    throw automation::Error("failed the WebSocket handshake with" + where + ": " + problem);
  }
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);
  // Frames the server sent right behind its answer are the first bytes of the stream.
  const auto early = head.data();
  in_.feed(std::string_view(static_cast<const char*>(early.data()), early.size()));
  open_ = true;
}

void WebSocketTransport::fail(error_code error, const std::string& reason) {
  if (!open_) return;
  open_ = false;
  // Whatever ends a connection we are closing, it is our close.
  error_ = closing_ ? make_error_code(TransportError::closed) : error;
  close_reason_ = closing_ ? "the connection was closed" : reason;
  error_code ignored;
  socket_.close(ignored);
}

void WebSocketTransport::fail_with(const error_code& error) {
  fail(error, "the connection to the browser was lost (" + error.message() + ")");
}

bool WebSocketTransport::write_all(const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    error_code ec;
    const std::size_t n = socket_.write_some(boost::asio::buffer(data, size), ec);
    if (n > 0) {
      data += n;
      size -= n;
      continue;
    }
    if (ec == boost::asio::error::interrupted) continue;
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      if (Clock::now() >= deadline) {
        fail(TransportError::write_timed_out, "writing to the browser timed out");
        return false;
      }
      os::wait_writable(socket_.native_handle(), deadline);  // errors show in the next write
      continue;
    }
    fail_with(ec ? ec : make_error_code(boost::asio::error::broken_pipe));
    return false;
  }
  return true;
}

bool WebSocketTransport::send_frame(std::uint8_t opcode, std::string_view payload,
                                    Clock::time_point deadline) {
  // Client frames are masked; the key only has to vary (xorshift64*).
  mask_state_ ^= mask_state_ >> 12;
  mask_state_ ^= mask_state_ << 25;
  mask_state_ ^= mask_state_ >> 27;
  const std::uint64_t bits = mask_state_ * 0x2545F4914F6CDD1DULL;
  unsigned char mask[4];
  std::memcpy(mask, &bits, 4);
  websocket::encode_client_frame(opcode, payload, mask, out_);
  const bool ok = write_all(out_.data(), out_.size(), deadline);
  if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  return ok;
}

void WebSocketTransport::send(const std::string& text, Clock::time_point deadline, error_code& ec) {
  if (open_) send_frame(websocket::kText, text, deadline);
  ec = open_ ? error_code{} : error_;
}

std::optional<std::string_view> WebSocketTransport::next_message() {
  for (;;) {
    const FrameReader::Item item = in_.next();
    switch (item.kind) {
      case FrameReader::Item::none:
        return std::nullopt;
      case FrameReader::Item::message:
        return item.payload;
      case FrameReader::Item::ping:
        if (!send_frame(websocket::kPong, item.payload, Clock::now() + kControlReplyTimeout)) {
          return std::nullopt;
        }
        break;
      case FrameReader::Item::close:
        if (!closing_) {
          // Answer with its status code; then the browser ends the TCP connection.
          send_frame(websocket::kClose, item.payload.substr(0, item.payload.size() >= 2 ? 2 : 0),
                     Clock::now() + kControlReplyTimeout);
        }
        fail(TransportError::closed_by_peer, "the browser closed the connection");
        return std::nullopt;
      case FrameReader::Item::too_large:
        fail(TransportError::message_too_large, "the browser sent a message larger than " +
                                                    std::to_string(max_message_ >> 20) + " MiB");
        return std::nullopt;
      case FrameReader::Item::fault:
        fail(TransportError::bad_framing,
             "the browser broke the WebSocket framing (" + std::string(item.payload) + ")");
        return std::nullopt;
    }
  }
}

int WebSocketTransport::read_some() {
  std::size_t room = 0;
  char* at = in_.prepare(room);
  error_code ec;
  const std::size_t n = socket_.read_some(boost::asio::buffer(at, room), ec);
  if (n > 0) {
    in_.commit(n);
    drained_ = n < room;
    last_fill_ = Clock::now();
    return 1;
  }
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    drained_ = true;
    return 0;
  }
  if (ec == boost::asio::error::interrupted) return 0;
  fail_with(ec ? ec : make_error_code(boost::asio::error::eof));
  return -1;
}

std::optional<std::string_view> WebSocketTransport::receive(Clock::time_point until,
                                                            Clock::duration gather) {
  in_.done();  // the message handed out last is done with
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
    if (os::wait_readable(socket_.native_handle(), until) != os::WaitResult::ready) {
      return std::nullopt;
    }
    drained_ = false;
  }
}

void WebSocketTransport::close(Clock::time_point deadline) {
  if (!open_) return;
  closing_ = true;
  if (send_frame(websocket::kClose, std::string_view("\x03\xE8", 2), deadline)) {
    // Until the browser's own close frame; what comes before it is dropped.
    while (open_ && Clock::now() < deadline) receive(deadline);
  }
  fail(TransportError::closed, "the connection was closed");
}

}  // namespace cdp
