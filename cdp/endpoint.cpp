#include "cdp/endpoint.hpp"

#include <boost/json/parse.hpp>

#include "automation/errors.hpp"
#include "net/endpoint.hpp"
#include "net/http_get.hpp"

namespace cdp {

std::string lookup_websocket_url(const std::string& endpoint_url,
                                 std::chrono::milliseconds timeout) {
  const std::string url = net::version_url(endpoint_url);
  net::HttpResponse response;
  try {
    response = net::http_get(url, timeout);
  } catch (const net::HttpClientError& e) {
    throw automation::Error("DevTools endpoint " + url + " is not reachable: " + e.what());
  }
  return websocket_url_from_answer(url, response.status, response.body);
}

std::string websocket_url_from_answer(const std::string& url, int status,
                                      const std::string& answer) {
  if (status != 200) {
    std::string body = answer.substr(0, 200);
    if (auto nl = body.find('\n'); nl != std::string::npos) body.resize(nl);
    throw automation::Error("DevTools endpoint " + url + " answered HTTP " +
                            std::to_string(status) + (body.empty() ? "" : ": " + body));
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(answer, ec);
  const boost::json::value* ws = nullptr;
  if (!ec && v.is_object()) ws = v.as_object().if_contains("webSocketDebuggerUrl");
  if (!ws || !ws->is_string() || ws->as_string().empty()) {
    throw automation::Error("DevTools endpoint " + url + " did not name a webSocketDebuggerUrl");
  }
  return std::string(ws->as_string());
}

WebSocketAddress parse_websocket_url(const std::string& url) {
  net::Endpoint endpoint;
  try {
    endpoint = net::parse_endpoint(url);
  } catch (const net::EndpointError& e) {
    throw automation::Error("invalid DevTools WebSocket URL (" + e.reason() + "): " + url);
  }
  if (endpoint.scheme != "ws") {
    throw automation::Error("unsupported DevTools WebSocket URL (only ws:// is supported): " + url);
  }
  if (endpoint.host.empty()) throw automation::Error("DevTools WebSocket URL has no host: " + url);
  WebSocketAddress out;
  out.url = url;
  out.host = endpoint.host;
  out.port = std::to_string(endpoint.port_or(80));
  out.target = endpoint.target();
  return out;
}

WebSocketAddress websocket_address_at(const std::string& endpoint_url,
                                      const WebSocketAddress& named) {
  const std::string url = net::version_url(endpoint_url);
  net::Endpoint endpoint;
  try {
    endpoint = net::parse_endpoint(url);
  } catch (const net::EndpointError& e) {
    throw automation::Error("invalid DevTools endpoint (" + e.reason() + "): " + endpoint_url);
  }
  if (endpoint.host.empty()) throw automation::Error("DevTools endpoint has no host: " + url);
  WebSocketAddress out;
  out.host = endpoint.host;
  out.port = std::to_string(endpoint.port_or(endpoint.scheme == "https" ? 443 : 80));
  out.target = named.target;
  out.url = "ws://" + endpoint.host_and_port + named.target;
  return out;
}

}  // namespace cdp
