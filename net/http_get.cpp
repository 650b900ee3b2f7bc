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
#include <boost/url/parse.hpp>

#include <optional>

namespace net {
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::string with_default_scheme(const std::string& url) {
  if (url.find("://") == std::string::npos) return "http://" + url;
  return url;
}

HttpResponse http_get(const std::string& url_text, std::chrono::milliseconds timeout,
                      std::size_t max_body) {
  const std::string full = with_default_scheme(url_text);
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) {
    throw HttpClientError("invalid URL: " + url_text, parsed.error());
  }
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http) {
    throw HttpClientError("unsupported URL scheme: " + std::string(u.scheme()),
                          make_error_code(boost::system::errc::protocol_not_supported));
  }
  std::string host(u.encoded_host_name());
  if (u.host_type() == boost::urls::host_type::ipv6) {
    host = std::string(u.encoded_host_address());
  }
  if (host.empty()) {
    throw HttpClientError("URL has no host: " + url_text,
                          make_error_code(boost::system::errc::invalid_argument));
  }
  std::string port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  boost::beast::tcp_stream stream(ioc);
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  std::string host_header(u.encoded_host_and_port());
  req.set(http::field::host, host_header);
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);

  boost::system::error_code result;
  const char* stage = "resolve";
  bool done = false;
  auto finish = [&](boost::system::error_code ec) {
    result = ec;
    done = true;
    stream.socket().close(ec);
  };

  resolver.async_resolve(host, port, [&](boost::system::error_code ec,
                                         tcp::resolver::results_type results) {
    if (ec) return finish(ec);
    stage = "connect";
    stream.async_connect(results, [&](boost::system::error_code ec, const tcp::endpoint&) {
      if (ec) return finish(ec);
      stage = "write";
      http::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
        if (ec) return finish(ec);
        stage = "read";
        http::async_read(stream, buffer, parser,
                         [&](boost::system::error_code ec, std::size_t) { finish(ec); });
      });
    });
  });

  ioc.run_for(timeout);
  if (!done) {
    resolver.cancel();
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    ioc.restart();
    ioc.run();  // let the cancelled handlers finish
    throw HttpClientError(std::string("no answer from ") + url_text + " within " +
                              std::to_string(timeout.count()) + " ms (" + stage + ")",
                          make_error_code(boost::system::errc::timed_out));
  }
  if (result) {
    throw HttpClientError(std::string("HTTP GET ") + url_text + " failed (" + stage +
                              "): " + result.message(),
                          result);
  }
  HttpResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  return out;
}

}  // namespace net
