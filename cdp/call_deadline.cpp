#include "cdp/browser.hpp"

namespace cdp {

void CdpBrowser::set_call_deadline(std::int64_t ms) {
  connection_->set_call_cap(ms > 0 ? std::optional(Clock::now() + std::chrono::milliseconds(ms))
                                   : std::nullopt);
}

void CdpContext::set_call_deadline(std::int64_t ms) {
  if (auto browser = browser_.lock()) browser->set_call_deadline(ms);
}

}  // namespace cdp
