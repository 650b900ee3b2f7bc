// test_support::ChromiumProcess for the Windows tests: the browser is the host's Chromium,
// which the harness starts before the tests (a Windows program under Wine cannot start a
// Linux one) and names in MERVIK_TEST_CDP_URL. Tests that end the browser do not run here.

#include <cstdlib>
#include <stdexcept>

#include "tests/support/chromium_process.hpp"
#include "tests/windows/windows_support.hpp"

namespace test_support {

std::optional<std::string> find_chromium() { return windows_test::outside_cdp_url(); }

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

ChromiumProcess::ChromiumProcess(ChromiumOptions) {
  const auto url = windows_test::outside_cdp_url();
  if (!url)
    throw std::runtime_error("MERVIK_TEST_CDP_URL is not set: the harness starts the browser");
  executable_ = *url;
  const auto colon = url->rfind(':');
  port_ = static_cast<std::uint16_t>(std::stoi(url->substr(colon + 1)));
}

ChromiumProcess::~ChromiumProcess() = default;

std::string ChromiumProcess::cdp_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ChromiumProcess::kill_hard() {
  throw std::logic_error("the host's browser is not ended here");
}

}  // namespace test_support
