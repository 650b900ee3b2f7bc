// The DevTools HTTP endpoint: the port of a CDP URL, one probe of /json/version, and
// waiting until it answers.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>
#include <exception>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "amazon_rufus/services/browser/url_error.hpp"
#include "net/http_get.hpp"

namespace amazon_rufus::services {
namespace {

constexpr int kDefaultCdpPort = 9222;
constexpr std::chrono::milliseconds kProbeTimeout{1000};
constexpr double kPollInterval = 0.25;

std::string version_url(const std::string& cdp_url) {
  std::string base = cdp_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/json/version";
}

}  // namespace

int BrowserAttachService::_resolve_cdp_port(const std::string& cdp_url) const {
  const std::string text = net::with_default_scheme(cdp_url);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    throw UrlError("无法解析 CDP URL: " + cdp_url + " (" + parsed.error().message() + ")");
  }
  // Boost.URL 1.81 ends the authority at the first non-digit after the colon and takes the
  // rest for a path ("h:abc" gives port "" and path "abc"); after an authority a path must
  // begin with "/", so such text has a port that is not a number.
  const auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') throw UrlError("CDP URL 端口无效: " + cdp_url);
  if (!parsed->has_port() || parsed->port().empty()) return kDefaultCdpPort;
  long value = 0;
  for (char c : parsed->port()) {  // digits only, by the grammar
    value = value * 10 + (c - '0');
    if (value > 65535) throw UrlError("CDP URL 端口超出范围 0-65535: " + cdp_url);
  }
  return value == 0 ? kDefaultCdpPort : static_cast<int>(value);
}

bool BrowserAttachService::_is_cdp_available(const std::string& cdp_url) {
  try {
    return net::http_get(version_url(cdp_url), kProbeTimeout).status < 500;
  } catch (const net::HttpClientError&) {
    return false;
  }
}

void BrowserAttachService::_wait_for_cdp(const std::string& cdp_url, int timeout_seconds) {
  Clock& clock = *seams_.clock;
  const double deadline = clock.monotonic() + std::max(1, timeout_seconds);
  std::exception_ptr last_error;
  const std::string url = version_url(cdp_url);
  while (clock.monotonic() < deadline) {
    try {
      if (net::http_get(url, kProbeTimeout).status < 500) return;
    } catch (const net::HttpClientError&) {
      last_error = std::current_exception();
    }
    clock.sleep(kPollInterval);
  }
  throw domain::ChromeCdpUnavailableError("Chrome CDP 端点不可用: " + cdp_url, last_error);
}

}  // namespace amazon_rufus::services
