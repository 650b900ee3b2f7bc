#pragma once

// Reading the address of an HTTP or WebSocket endpoint (a DevTools URL, the browser's
// WebSocket URL) and building the /json/version address from it. One reading for every
// caller, so that the service, the tool and the client never disagree about a port.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace net {

// What is wrong with a URL text that parse_endpoint refuses.
enum class EndpointProblem {
  syntax,             // not a URL at all
  port_not_a_number,  // something other than digits after the host's ':'
  port_out_of_range,  // digits, but more than 65535
};

// what() names the URL and says what is wrong; reason() only says what is wrong.
class EndpointError : public std::runtime_error {
 public:
  EndpointError(EndpointProblem problem, const std::string& url, const std::string& reason)
      : std::runtime_error(reason + ": " + url), problem_(problem), reason_(reason) {}
  EndpointProblem problem() const noexcept { return problem_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  EndpointProblem problem_;
  std::string reason_;
};

enum class HostKind { none, name, ipv4, ipv6, ipvfuture };

struct Endpoint {
  std::string scheme;  // lower-case ("http", "ws", ...)
  // The address form: IPv4 and IPv6 literals without brackets, a percent-decoded name.
  std::string host;
  HostKind host_kind = HostKind::none;
  // Host and port as written (brackets kept), the form of a Host header.
  std::string host_and_port;
  // The text after the host's ':' as written ("" for "h:"); absent without a ':'.
  std::optional<std::string> port_text;
  // Its value when digits were written (leading zeros read as decimal: "09222" is 9222).
  std::optional<std::uint16_t> port;
  std::string path;                     // percent-encoded, as written; empty when none
  std::optional<std::string> query;     // percent-encoded, without the '?'
  std::optional<std::string> fragment;  // percent-encoded, without the '#'

  // The written port, or `fallback` when none was written (no ':', or nothing after it).
  std::uint16_t port_or(std::uint16_t fallback) const { return port ? *port : fallback; }
  // The request target: the path ("/" when empty) and the query.
  std::string target() const;
};

// A URL text that does not begin with "scheme://" (like "127.0.0.1:9222" or
// "localhost:9222/x") is read as plain HTTP; one that begins with "//" gets "http:".
std::string with_default_scheme(std::string_view url);

// Takes `url` apart as it is written (no default scheme: compose with with_default_scheme).
// Any scheme is accepted and the host may be empty; callers check what they need. Throws
// EndpointError.
Endpoint parse_endpoint(std::string_view url);

// The /json/version address of a DevTools endpoint: the default scheme, then the text with
// its trailing slashes dropped.
std::string version_url(std::string_view endpoint_url);

}  // namespace net
