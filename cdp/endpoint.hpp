#pragma once

// The DevTools HTTP endpoint: /json/version names the browser's WebSocket.

#include <chrono>
#include <string>

namespace cdp {

struct WebSocketAddress {
  std::string host;    // the address form (no brackets for IPv6, names decoded)
  std::string port;    // always set
  std::string target;  // path and query
  std::string url;     // the whole ws:// URL
};

// GETs /json/version and returns its webSocketDebuggerUrl. Throws automation::Error.
std::string lookup_websocket_url(const std::string& endpoint_url,
                                 std::chrono::milliseconds timeout);

// The webSocketDebuggerUrl of the answer `url` gave. Throws automation::Error.
std::string websocket_url_from_answer(const std::string& url, int status,
                                      const std::string& answer);

// Splits a ws:// URL. Throws automation::Error for anything else.
WebSocketAddress parse_websocket_url(const std::string& url);

// Where to open the WebSocket that `named` (from the answer of `endpoint_url`) names: always
// the host and port of the endpoint the user gave, with the path and query of `named`. An
// answer is no reason to talk to another host or port. Throws automation::Error.
WebSocketAddress websocket_address_at(const std::string& endpoint_url,
                                      const WebSocketAddress& named);

}  // namespace cdp
