#include "net/endpoint.hpp"

#include <boost/url/parse.hpp>
#include <cctype>

namespace net {
namespace {

bool starts_with_scheme(std::string_view url) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  std::size_t i = 1;
  while (i < url.size()) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  return url.substr(i, 3) == "://";
}

HostKind host_kind_of(boost::urls::host_type type) {
  switch (type) {
    case boost::urls::host_type::name:
      return HostKind::name;
    case boost::urls::host_type::ipv4:
      return HostKind::ipv4;
    case boost::urls::host_type::ipv6:
      return HostKind::ipv6;
    case boost::urls::host_type::ipvfuture:
      return HostKind::ipvfuture;
    default:
      return HostKind::none;
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string with_default_scheme(std::string_view url) {
  if (starts_with_scheme(url)) return std::string(url);
  if (url.substr(0, 2) == "//") return "http:" + std::string(url);
  return "http://" + std::string(url);
}

std::string Endpoint::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

Endpoint parse_endpoint(std::string_view url) {
  const std::string text(url);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    throw EndpointError(EndpointProblem::syntax, text,
                        "not a URL (" + parsed.error().message() + ")");
  }
  const boost::urls::url_view& u = *parsed;
  // Boost.URL 1.81 ends the authority at the first character after the ':' that is not a
  // digit and takes the rest for the path ("h:abc" gives port "" and path "abc", "h:-1"
  // path "-1", "h:92x/p" port "92" and path "x/p"). After an authority a path is empty or
  // begins with "/", so such text has a port that is not a number.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/') {
    throw EndpointError(EndpointProblem::port_not_a_number, text, "the port is not a number");
  }
  Endpoint out;
  out.scheme = lower_ascii(u.scheme());
  out.host = u.host_address();
  out.host_kind = out.host.empty() ? HostKind::none : host_kind_of(u.host_type());
  out.host_and_port = std::string(u.encoded_host_and_port());
  if (u.has_port()) {
    const std::string digits(u.port());  // digits only, by the grammar
    out.port_text = digits;
    if (!digits.empty()) {
      unsigned long value = 0;
      for (char c : digits) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
          throw EndpointError(EndpointProblem::port_out_of_range, text,
                              "the port " + digits + " is larger than 65535");
        }
      }
      out.port = static_cast<std::uint16_t>(value);
    }
  }
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

std::string version_url(std::string_view endpoint_url) {
  std::string base = with_default_scheme(endpoint_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/json/version";
}

}  // namespace net
