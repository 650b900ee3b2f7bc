#include "net/http_get.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace net {
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool starts_with_scheme(const std::string& url) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  std::size_t i = 1;
  while (i < url.size()) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalnum(c) || c == '+' || c == '-' || c == '.') {
      ++i;
      continue;
    }
    break;
  }
  return url.compare(i, 3, "://") == 0;
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Name resolution on a thread of its own: getaddrinfo cannot be cancelled, and asio's
// resolver joins its worker when the io_context goes away, so neither would let the time-out
// bound a lookup that hangs. The thread owns everything it touches; on a time-out it is
// left to finish alone.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  boost::system::error_code error;
  tcp::resolver::results_type results;
};

tcp::resolver::results_type resolve_until(const std::string& host, const std::string& port,
                                          Clock::time_point deadline,
                                          boost::system::error_code& error) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    boost::asio::io_context ioc;
    tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    std::lock_guard lock(lookup->mutex);
    lookup->error = ec;
    lookup->results = std::move(results);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    error = make_error_code(boost::system::errc::timed_out);
    return {};
  }
  error = lookup->error;
  return lookup->results;
}

}  // namespace

std::string with_default_scheme(const std::string& url) {
  if (starts_with_scheme(url)) return url;
  if (url.rfind("//", 0) == 0) return "http:" + url;
  return "http://" + url;
}

HttpResponse http_get(const std::string& url_text, std::chrono::milliseconds timeout,
                      std::size_t max_body) {
  const auto deadline = Clock::now() + timeout;
  const std::string full = with_default_scheme(url_text);
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) {
    throw HttpClientError("invalid URL " + url_text + ": " + parsed.error().message(),
                          parsed.error());
  }
  const auto& u = *parsed;
  // Boost.URL 1.81 reads "h:abc" as port "" and path "abc"; a path after an authority must
  // begin with "/", so this is a bad port.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    throw HttpClientError("invalid port in " + url_text,
                          make_error_code(boost::system::errc::invalid_argument));
  }
  if (u.scheme_id() != boost::urls::scheme::http) {
    throw HttpClientError("unsupported URL scheme \"" + std::string(u.scheme()) + "\" in " +
                              url_text + ": only plain http is supported",
                          make_error_code(boost::system::errc::protocol_not_supported));
  }
  // The address form: IPv4 and IPv6 literals without brackets, a decoded name otherwise.
  const std::string host = u.host_address();
  if (host.empty()) {
    throw HttpClientError("URL has no host: " + url_text,
                          make_error_code(boost::system::errc::invalid_argument));
  }
  std::string port = "80";
  if (u.has_port() && !u.port().empty()) {
    const std::string text(u.port());
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');  // the parser allows digits only
      if (value > 65535) break;
    }
    if (value > 65535) {
      throw HttpClientError("invalid port " + text + " in " + url_text,
                            make_error_code(boost::system::errc::invalid_argument));
    }
    port = std::to_string(value);
  }
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  const char* stage = "resolve";
  auto fail = [&](boost::system::error_code ec) -> HttpClientError {
    if (ec == boost::system::errc::timed_out) {
      return HttpClientError(
          "no answer from " + url_text + " within " + ms_text(timeout) + " (" + stage + ")", ec);
    }
    return HttpClientError("HTTP GET " + url_text + " failed (" + stage + "): " + ec.message(), ec);
  };

  tcp::resolver::results_type endpoints;
  boost::system::error_code addr_ec;
  const auto address = boost::asio::ip::make_address(host, addr_ec);
  if (!addr_ec) {
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port))), host, port);
  } else {
    boost::system::error_code ec;
    endpoints = resolve_until(host, port, deadline, ec);
    if (ec) throw fail(ec);
  }

  boost::asio::io_context ioc;
  boost::beast::tcp_stream stream(ioc);
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, std::string(u.encoded_host_and_port()));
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
  stream.async_connect(endpoints, [&](boost::system::error_code ec, const tcp::endpoint&) {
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
