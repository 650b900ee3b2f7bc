// The DevTools HTTP endpoint: the port of a CDP URL, one probe of /json/version, and
// waiting until it answers.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "amazon_rufus/services/browser/url_error.hpp"
#include "net/endpoint.hpp"
#include "net/http_get.hpp"
#include "os/process.hpp"

namespace amazon_rufus::services {
namespace {

constexpr int kDefaultCdpPort = 9222;
constexpr std::chrono::milliseconds kProbeTimeout{1000};
constexpr double kPollInterval = 0.25;

// "The launched browser (process 42) ended with exit status 1", with the probe's last
// failure nested as its cause.
std::exception_ptr browser_ended(std::int64_t pid, const os::ExitStatus& status,
                                 const std::exception_ptr& last_error) {
  return domain::nested_in(
      LaunchedBrowserEndedError(pid, status.signaled, status.value, os::describe(status)),
      last_error);
}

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
  return _probe_cdp(cdp_url).available;
}

BrowserAttachService::CdpProbe BrowserAttachService::_probe_cdp(const std::string& cdp_url) {
  try {
    // An answer of 500 or more may be a browser that is starting or going: not available.
    return {.available = net::http_get(net::version_url(cdp_url), kProbeTimeout).status < 500};
  } catch (const net::HttpClientError& e) {
    return {.held_by_another_program = e.held_by_another_program(),
            .failure = std::current_exception()};
  }
}

void BrowserAttachService::_wait_for_cdp(const std::string& cdp_url, int timeout_seconds,
                                         std::optional<std::int64_t> launched) {
  Clock& clock = *seams_.clock;
  const double deadline = clock.monotonic() + std::max(1, timeout_seconds);
  const std::string message = "Chrome CDP 端点不可用: " + cdp_url;
  std::exception_ptr last_error;
  std::optional<os::ExitStatus> ended;
  const std::string url = net::version_url(cdp_url);
  while (clock.monotonic() < deadline) {
    try {
      if (net::http_get(url, kProbeTimeout).status < 500) return;
    } catch (const net::HttpClientError&) {
      last_error = std::current_exception();
    }
    if (launched && !ended) ended = os::child_exit_status(*launched);
    // A failure status means the browser gave up (as root without --no-sandbox, an unusable
    // profile): nothing will answer. A clean exit may be a launcher that handed over to
    // another process, so the wait goes on for that one.
    if (ended && (ended->signaled || ended->value != 0)) {
      throw domain::ChromeCdpUnavailableError(message,
                                              browser_ended(*launched, *ended, last_error));
    }
    clock.sleep(kPollInterval);
  }
  throw domain::ChromeCdpUnavailableError(
      message, ended ? browser_ended(*launched, *ended, last_error) : last_error);
}

}  // namespace amazon_rufus::services
