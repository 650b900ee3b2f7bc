#include "cdp/browser.hpp"

namespace cdp {

void CdpContext::set_call_deadline(std::int64_t ms) {
  auto browser = browser_.lock();
  if (!browser) return;
  browser->connection().set_call_cap(
      ms > 0 ? std::optional(Clock::now() + std::chrono::milliseconds(ms)) : std::nullopt);
}

}  // namespace cdp
