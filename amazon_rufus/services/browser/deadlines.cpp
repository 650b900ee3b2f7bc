#include <cmath>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"

namespace amazon_rufus::services {

BrowserAttachService::BrowserAttachService() : BrowserAttachService(ServiceSeams{}) {}

BrowserAttachService::BrowserAttachService(ServiceSeams seams) : seams_(std::move(seams)) {
  if (!seams_.clock) seams_.clock = system_clock();
  if (!seams_.environment) seams_.environment = system_environment();
}

std::int64_t BrowserAttachService::_remaining_ms(double deadline_at) const {
  const double ms = std::trunc((deadline_at - seams_.clock->monotonic()) * 1000.0);
  if (!(ms >= 1.0)) return 1;  // also catches NaN
  if (ms > 9.0e15) return static_cast<std::int64_t>(9.0e15);
  return static_cast<std::int64_t>(ms);
}

void BrowserAttachService::_wait_page_or_sleep(const std::shared_ptr<automation::Page>& page,
                                               std::int64_t timeout_ms) {
  const std::int64_t wait_ms = std::max<std::int64_t>(1, timeout_ms);
  if (page && page->has_wait_for_timeout()) {
    page->wait_for_timeout(wait_ms);
    return;
  }
  seams_.clock->sleep(static_cast<double>(wait_ms) / 1000.0);
}

}  // namespace amazon_rufus::services
