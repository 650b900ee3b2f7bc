// Sending the user to the marketplace to sign in, and reading what the sign-in left.

#include <cstdint>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/attached_session.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "automation/errors.hpp"

namespace amazon_rufus::services {
namespace {

constexpr const char* kFirstTabUnresponsive =
    "浏览器上下文的第一个标签页没有响应（页面忙碌、卡住或被对话框挡住），其他标签页均未改动；"
    "请让该标签页恢复响应或关闭它后重试";

automation::GotoOptions dom_loaded_within_seconds(int timeout_seconds) {
  return {.wait_until = "domcontentloaded",
          .timeout = static_cast<std::int64_t>(timeout_seconds) * 1000};
}

}  // namespace

void BrowserAttachService::open_marketplace_for_login(const OpenMarketplaceOptions& options) {
  AttachedSession session(*this, attach_request(options));
  session.run([&](AttachedSession& s) {
    // Always a tab of our own: whatever the user has open stays as it is.
    auto page = s.context()->new_page();
    page->goto_(options.marketplace_url, dom_loaded_within_seconds(options.timeout_seconds));
    page->bring_to_front();
    current_page = page;
  });
}

boost::json::object BrowserAttachService::capture_storage_state(
    const CaptureStorageStateOptions& options) {
  AttachedSession session(*this, attach_request(options));
  return session.run([&](AttachedSession& s) {
    const auto& context = s.context();
    auto open = context->pages();
    const bool reused = open && !open->empty();
    // Only the first tab is ever reused: a busy one is waited for, never passed over.
    auto page = reused ? open->front() : context->new_page();
    try {
      page->goto_(options.marketplace_url, dom_loaded_within_seconds(options.timeout_seconds));
    } catch (const automation::PageUnresponsiveError&) {
      if (!reused) throw;
      throw domain::ChromeCdpUnavailableError(kFirstTabUnresponsive, std::current_exception());
    }
    page->bring_to_front();
    current_page = page;
    // The tab just shown is the one the user signed in on: its origin must be there.
    return read_storage_state(*context, page, _remaining_ms(s.deadline_at()), options.on_notice);
  });
}

}  // namespace amazon_rufus::services
