#include "cdp/endpoint.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "automation/errors.hpp"
#include "net/http_get.hpp"

namespace cdp {

std::string version_url(const std::string& endpoint_url) {
  std::string base = net::with_default_scheme(endpoint_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/json/version";
}

std::string lookup_websocket_url(const std::string& endpoint_url,
                                 std::chrono::milliseconds timeout) {
  const std::string url = version_url(endpoint_url);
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
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw automation::Error("invalid DevTools WebSocket URL: " + url);
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::ws) {
    throw automation::Error("unsupported DevTools WebSocket URL (only ws:// is supported): " + url);
  }
  WebSocketAddress out;
  out.url = url;
  out.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                           : std::string(u.encoded_host());
  if (out.host.empty()) throw automation::Error("DevTools WebSocket URL has no host: " + url);
  out.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  // The parser lets a bad port run into the path ("ws://h:92x/p" gives port 92, path "x/p").
  if (out.target[0] != '/') throw automation::Error("invalid DevTools WebSocket URL: " + url);
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace cdp
