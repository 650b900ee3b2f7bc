// Capturing the first Rufus streaming request of a product page on an attached browser.

#include <algorithm>
#include <cstdint>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/attached_session.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "amazon_rufus/services/browser/text.hpp"

namespace amazon_rufus::services {

SeedRequestRecord BrowserAttachService::capture_seed_request(
    const CaptureSeedRequestOptions& options) {
  AttachRequest request = attach_request(options, options.new_chrome);
  request.closes_launched_browser = !options.keep_chrome_open;
  AttachedSession session(*this, std::move(request));
  const std::int64_t deadline_ms =
      static_cast<std::int64_t>(std::max(options.timeout_seconds, 1)) * 1000;
  auto captured = std::make_shared<CapturedList>();
  session.set_close_launched_browser(!options.keep_chrome_open);

  return session.run([&](AttachedSession& s) {
    // A fresh tab, never one left by an earlier call.
    auto page = s.context()->new_page();
    page->bring_to_front();
    current_page = page;
    // Listening before the navigation, so requests of the load itself are seen.
    page->on("request",
             make_request_handler(captured, options.asin, options.country, options.page_url, page));
    page->goto_(options.page_url, {.wait_until = "domcontentloaded", .timeout = deadline_ms});
    page->wait_for_timeout(std::min<std::int64_t>(deadline_ms, 1000));

    if (captured->empty()) {
      captured->throw_body_failure();
      throw domain::SeedRequestNotCapturedError(
          "未捕获 /rufus/cl/streaming。请先执行 mervik amazon-rufus init " +
          text::trim_upper(options.country) +
          "，并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: " + options.page_url);
    }
    captured->tell_body_not_handed_over(options.on_notice);
    SeedRequestRecord seed = std::move(captured->front());  // the body may be large
    if (options.on_captured && options.on_captured(page, seed).value_or(false)) {
      s.set_close_launched_browser(false);
    }
    return seed;
  });
}

}  // namespace amazon_rufus::services
