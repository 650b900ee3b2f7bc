#pragma once

// One HTTP/1.1 exchange on a socket of the caller's, bounded by one deadline: resolve,
// connect, write the request, read the answer. The endpoint probe's GET and the WebSocket
// upgrade both run it. Only the network code includes this (it brings Beast and Asio).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace net {

enum class ExchangeStage { resolve, connect, write, read };

// Runs the exchange on `socket` (of `ioc`, which nothing else runs meanwhile). Returns the
// error, timed_out when `deadline` passed, with `stage` where it stopped; after a failure
// the socket is closed. On success the socket stays open, and bytes the server sent right
// behind its answer are in `buffer`.
boost::system::error_code http_exchange(
    boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket, const std::string& host,
    std::uint16_t port, const boost::beast::http::request<boost::beast::http::empty_body>& request,
    boost::beast::flat_buffer& buffer,
    boost::beast::http::response_parser<boost::beast::http::string_body>& parser,
    std::chrono::steady_clock::time_point deadline, ExchangeStage& stage);

}  // namespace net
