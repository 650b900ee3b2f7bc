#include "cdp/transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "automation/errors.hpp"

namespace cdp {
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// One thread only ever runs this io_context, so it needs no locking.
Transport::Transport(std::size_t max_message)
    : ioc_(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE), ws_(ioc_), max_message_(max_message) {
  ws_.read_message_max(max_message_);
  ws_.auto_fragment(false);
  ws_.text(true);
}

Transport::~Transport() {
  error_code ignored;
  boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  // Let aborted handlers run while the members they touch still exist.
  ioc_.restart();
  ioc_.poll();
}

void Transport::run_until(Clock::time_point until, const bool& done) {
  while (!done && Clock::now() < until) {
    if (ioc_.stopped()) ioc_.restart();
    if (ioc_.run_one_until(until) == 0 && ioc_.stopped() && !done) {
      // Out of work: nothing can complete any more.
      return;
    }
  }
}

void Transport::connect(const std::string& host, const std::string& port, const std::string& target,
                        Clock::time_point deadline) {
  const std::string host_header =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  const std::string where = " ws://" + host_header + target;

  // The resolver needs a thread-safe io_context of its own (it works on a helper thread).
  tcp::resolver::results_type endpoints;
  {
    boost::asio::io_context resolve_ioc;
    tcp::resolver resolver(resolve_ioc);
    error_code result;
    bool done = false;
    resolver.async_resolve(host, port, [&](error_code ec, tcp::resolver::results_type r) {
      result = ec;
      endpoints = std::move(r);
      done = true;
    });
    resolve_ioc.run_until(deadline);
    if (!done) {
      resolver.cancel();
      resolve_ioc.restart();
      resolve_ioc.run();
      throw automation::Error("timed out resolving" + where);
    }
    if (result) throw automation::Error("failed resolving" + where + ": " + result.message());
  }

  error_code result;
  const char* stage = "connecting to";
  bool done = false;
  auto finish = [&](error_code ec) {
    result = ec;
    done = true;
  };
  boost::beast::get_lowest_layer(ws_).async_connect(
      endpoints, [&](error_code ec, const tcp::endpoint&) {
        if (ec) return finish(ec);
        stage = "the WebSocket handshake with";
        ws_.async_handshake(host_header, target, [&](error_code ec) { finish(ec); });
      });
  run_until(deadline, done);
  if (!done) {
    error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    ioc_.restart();
    ioc_.run();  // the cancelled handlers
    throw automation::Error(std::string("timed out ") + stage + where);
  }
  if (result) {
    error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    throw automation::Error(std::string("failed ") + stage + where + ": " + result.message());
  }
  open_ = true;
  start_read();
}

void Transport::start_read() {
  if (reading_ || !open_) return;
  reading_ = true;
  ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
      if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        fail("the browser sent a message larger than " + std::to_string(max_message_ >> 20) +
             " MiB");
      } else if (ec == websocket::error::closed) {
        fail("the browser closed the connection");
      } else if (ec == boost::asio::error::operation_aborted) {
        fail("the connection was closed");
      } else {
        fail("the connection to the browser was lost (" + ec.message() + ")");
      }
      return;
    }
    inbound_.push_back(boost::beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    // Keep a huge message's storage from lingering.
    if (buffer_.capacity() > (std::size_t{1} << 20)) buffer_.shrink_to_fit();
    start_read();
  });
}

void Transport::fail(const std::string& reason) {
  if (!open_) return;
  open_ = false;
  close_reason_ = reason;
  error_code ignored;
  boost::beast::get_lowest_layer(ws_).socket().close(ignored);
}

bool Transport::send(const std::string& text, Clock::time_point deadline) {
  if (!open_) return false;
  if (peer_) {
    peer_->sent(text);
    return open_;
  }
  bool done = false;
  error_code result;
  ws_.async_write(boost::asio::buffer(text), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  run_until(deadline, done);
  if (!done) {
    fail("writing to the browser timed out");
    ioc_.restart();
    while (!done && ioc_.run_one() != 0) {
    }
    return false;
  }
  if (result) {
    fail("the connection to the browser was lost (" + result.message() + ")");
    return false;
  }
  return open_;
}

std::optional<std::string> Transport::receive(Clock::time_point until) {
  for (;;) {
    if (!inbound_.empty()) {
      std::string msg = std::move(inbound_.front());
      inbound_.pop_front();
      return msg;
    }
    if (!open_ || Clock::now() >= until) return std::nullopt;
    if (peer_) {
      if (auto msg = peer_->next()) return msg;
      fail("the peer has nothing more to say");
      return std::nullopt;
    }
    if (ioc_.stopped()) ioc_.restart();
    if (ioc_.run_one_until(until) == 0 && ioc_.stopped() && inbound_.empty()) {
      return std::nullopt;
    }
  }
}

void Transport::close(Clock::time_point deadline) {
  if (!open_) return;
  if (peer_) return fail("the connection was closed");
  bool done = false;
  ws_.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
  run_until(deadline, done);
  fail("the connection was closed");
  ioc_.restart();
  ioc_.poll();
}

}  // namespace cdp
