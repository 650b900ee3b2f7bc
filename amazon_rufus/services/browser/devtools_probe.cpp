// The DevTools HTTP endpoint: the port of a CDP URL, one probe of /json/version, and
// waiting until it answers.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "amazon_rufus/services/browser/url_error.hpp"
#include "net/endpoint.hpp"
#include "net/http_get.hpp"

namespace amazon_rufus::services {
namespace {

constexpr int kDefaultCdpPort = 9222;
constexpr std::chrono::milliseconds kProbeTimeout{1000};
constexpr double kPollInterval = 0.25;

}  // namespace

int BrowserAttachService::_resolve_cdp_port(const std::string& cdp_url) const {
  std::optional<std::uint16_t> port;
  try {
    port = net::parse_endpoint(net::with_default_scheme(cdp_url)).port;
  } catch (const net::EndpointError& e) {
    switch (e.problem()) {
      case net::EndpointProblem::port_not_a_number:
        throw UrlError("CDP URL 端口无效: " + cdp_url);
      case net::EndpointProblem::port_out_of_range:
        throw UrlError("CDP URL 端口超出范围 0-65535: " + cdp_url);
      default:
        throw UrlError("无法解析 CDP URL: " + cdp_url + " (" + e.reason() + ")");
    }
  }
  return !port || *port == 0 ? kDefaultCdpPort : *port;
}

bool BrowserAttachService::_is_cdp_available(const std::string& cdp_url) {
  try {
    return net::http_get(net::version_url(cdp_url), kProbeTimeout).status < 500;
  } catch (const net::HttpClientError&) {
    return false;
  }
}

void BrowserAttachService::_wait_for_cdp(const std::string& cdp_url, int timeout_seconds) {
  Clock& clock = *seams_.clock;
  const double deadline = clock.monotonic() + std::max(1, timeout_seconds);
  std::exception_ptr last_error;
  const std::string url = net::version_url(cdp_url);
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
