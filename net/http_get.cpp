#include "net/http_get.hpp"

#include "net/http_exchange.hpp"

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

  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, endpoint.target(), 11};
  req.set(http::field::host, endpoint.host_and_port);
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);

  ExchangeStage stage = ExchangeStage::resolve;
  const boost::system::error_code ec = http_exchange(
      ioc, socket, endpoint.host, endpoint.port_or(80), req, buffer, parser, deadline, stage);
  if (ec) {
    const char* where = stage == ExchangeStage::resolve   ? "resolve"
                        : stage == ExchangeStage::connect ? "connect"
                        : stage == ExchangeStage::write   ? "write"
                                                          : "read";
    const bool connected = stage == ExchangeStage::write || stage == ExchangeStage::read;
    if (ec == boost::system::errc::timed_out) {
      throw HttpClientError(
          "no answer from " + url_text + " within " + ms_text(timeout) + " (" + where + ")", ec,
          connected);
    }
    const boost::system::error_code closed = http::error::end_of_stream;
    const bool not_http = ec.category() == closed.category() && ec != closed;
    throw HttpClientError("HTTP GET " + url_text + " failed (" + where + "): " + ec.message(), ec,
                          connected && not_http);
  }
  HttpResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  return out;
}

}  // namespace net
