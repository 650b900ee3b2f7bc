#include "net/http_exchange.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "net/resolve.hpp"

namespace net {
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

boost::system::error_code http_exchange(boost::asio::io_context& ioc, tcp::socket& socket,
                                        const std::string& host, std::uint16_t port,
                                        const http::request<http::empty_body>& request,
                                        boost::beast::flat_buffer& buffer,
                                        http::response_parser<http::string_body>& parser,
                                        Clock::time_point deadline, ExchangeStage& stage) {
  stage = ExchangeStage::resolve;
  error_code result;
  const tcp::resolver::results_type endpoints = resolve_until(host, port, deadline, result);
  if (result) return result;

  bool done = false;
  auto finish = [&](error_code ec) {
    result = ec;
    done = true;
  };
  stage = ExchangeStage::connect;
  boost::asio::async_connect(socket, endpoints, [&](error_code ec, const tcp::endpoint&) {
    if (ec) return finish(ec);
    stage = ExchangeStage::write;
    http::async_write(socket, request, [&](error_code ec, std::size_t) {
      if (ec) return finish(ec);
      stage = ExchangeStage::read;
      http::async_read(socket, buffer, parser, [&](error_code ec, std::size_t) { finish(ec); });
    });
  });
  while (!done && Clock::now() < deadline) {
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_until(deadline) == 0 && ioc.stopped() && !done) break;  // out of work
  }
  error_code ignored;
  if (!done) {
    socket.close(ignored);
    ioc.restart();
    ioc.run();  // closing the socket completes the pending operation at once
    return make_error_code(boost::system::errc::timed_out);
  }
  if (result) socket.close(ignored);
  return result;
}

}  // namespace net
