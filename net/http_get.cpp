#include "net/http_get.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/resolve.hpp"

namespace net {
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

Endpoint http_endpoint(const std::string& url_text) {
  const auto invalid = make_error_code(boost::system::errc::invalid_argument);
  Endpoint endpoint;
  try {
    endpoint = parse_endpoint(with_default_scheme(url_text));
  } catch (const EndpointError& e) {
    throw HttpClientError("invalid URL " + url_text + ": " + e.reason(), invalid);
  }
  if (endpoint.scheme != "http") {
    throw HttpClientError("unsupported URL scheme \"" + endpoint.scheme + "\" in " + url_text +
                              ": only plain http is supported",
                          make_error_code(boost::system::errc::protocol_not_supported));
  }
  if (endpoint.host.empty()) throw HttpClientError("URL has no host: " + url_text, invalid);
  return endpoint;
}

}  // namespace

HttpResponse http_get(const std::string& url_text, std::chrono::milliseconds timeout,
                      std::size_t max_body) {
  const auto deadline = Clock::now() + timeout;
  const Endpoint endpoint = http_endpoint(url_text);
  const std::string target = endpoint.target();

  const char* stage = "resolve";
  auto fail = [&](boost::system::error_code ec) -> HttpClientError {
    if (ec == boost::system::errc::timed_out) {
      return HttpClientError(
          "no answer from " + url_text + " within " + ms_text(timeout) + " (" + stage + ")", ec);
    }
    return HttpClientError("HTTP GET " + url_text + " failed (" + stage + "): " + ec.message(), ec);
  };

  boost::system::error_code resolve_error;
  const auto addresses =
      resolve_until(endpoint.host, endpoint.port_or(80), deadline, resolve_error);
  if (resolve_error) throw fail(resolve_error);

  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, endpoint.host_and_port);
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);

  boost::system::error_code result;
  bool done = false;
  auto finish = [&](boost::system::error_code ec) {
    result = ec;
    done = true;
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  };

  stage = "connect";
  stream.async_connect(addresses, [&](boost::system::error_code ec, const tcp::endpoint&) {
    if (ec) return finish(ec);
    stage = "write";
    http::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return finish(ec);
      stage = "read";
      http::async_read(stream, buffer, parser,
                       [&](boost::system::error_code ec, std::size_t) { finish(ec); });
    });
  });

  ioc.run_until(deadline);
  if (!done) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    ioc.restart();
    ioc.run();  // closing the socket completes the pending operation at once
    throw fail(make_error_code(boost::system::errc::timed_out));
  }
  if (result) throw fail(result);
  HttpResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  return out;
}

}  // namespace net
