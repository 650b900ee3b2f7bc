// Watching a manual sign-in over every page of the browser, then capturing the first
// Rufus streaming request together with the storage state.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/attached_session.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "amazon_rufus/services/browser/text.hpp"
#include "automation/errors.hpp"

namespace amazon_rufus::services {
namespace {

// Shared by the watch and the handlers it registers; the context's page handler may
// outlive the call, so it holds this by shared pointer.
struct WatchState {
  std::shared_ptr<CapturedList> captured = std::make_shared<CapturedList>();
  // The client hands out one handle per page, so the handle is the page's identity.
  // Compared by owner: a page that went away cannot pass its identity to a new one while
  // its entry is here, and the set keeps no page alive.
  std::set<std::weak_ptr<automation::Page>, std::owner_less<>> registered;
};

automation::PageList pages_of(automation::BrowserContext& context) {
  auto pages = context.pages();
  return pages ? std::move(*pages) : automation::PageList{};
}

// A new page of `context`, covered by the watch before it loads anything, opened at `url`
// and brought to the front.
template <typename Watch>
std::shared_ptr<automation::Page> open_watched_page(automation::BrowserContext& context,
                                                    const Watch& watch, const std::string& url,
                                                    std::int64_t timeout_ms) {
  auto page = context.new_page();
  watch(page);
  page->goto_(url, {.wait_until = "domcontentloaded", .timeout = timeout_ms});
  page->bring_to_front();
  return page;
}

// What the watch returns once a request was captured.
// `active_page` is the tab the request came from (or the sign-in tab): its origin must be
// in the storage state.
WatchResult watch_result(automation::BrowserContext& context, CapturedList& captured,
                         bool login_detected, const std::shared_ptr<automation::Page>& active_page,
                         std::int64_t timeout_ms, const OnNotice& on_notice) {
  WatchResult done;
  done.storage_state = read_storage_state(context, active_page, timeout_ms, on_notice);
  captured.tell_body_not_handed_over(on_notice);
  done.seed_request = std::move(captured.front());  // the body may be large
  done.login_detected = login_detected;
  return done;
}

}  // namespace

boost::json::object WatchResult::to_json() const {
  boost::json::object out;
  out["storage_state"] = storage_state;
  out["seed_request"] = seed_request.to_json();
  out["login_detected"] = login_detected;
  return out;
}

WatchResult BrowserAttachService::watch_login_and_capture_seed_request(
    const WatchOptions& options) {
  AttachRequest request = attach_request(options);
  request.closes_launched_browser = options.close_browser;
  AttachedSession session(*this, std::move(request));
  Clock& clock = *seams_.clock;
  const int budget_seconds = std::max(options.timeout_seconds, 1);
  // The session's own: the client's calls are bounded just past it.
  const double deadline_at = session.deadline_at();
  const double started_at = deadline_at - budget_seconds;
  session.set_close_launched_browser(options.close_browser);

  auto state = std::make_shared<WatchState>();
  auto register_page = [this, state, asin = options.asin, country = options.country,
                        page_url =
                            options.page_url](const std::shared_ptr<automation::Page>& page) {
    if (!page) return;
    // Recorded before attaching: a registration the client triggers meanwhile is a no-op,
    // and a page whose attach failed is not tried again.
    if (!state->registered.insert(page).second) return;
    page->on("request", make_request_handler(state->captured, asin, country, page_url, page));
  };

  return session.run([&](AttachedSession& s) -> WatchResult {
    automation::BrowserContext& context = *s.context();
    for (const auto& page : pages_of(context)) register_page(page);
    // Without the page event, pages opened later are found by the scan of each pass.
    if (context.has_on()) context.on("page", register_page);

    std::shared_ptr<automation::Page> active_page = open_watched_page(
        context, register_page, options.marketplace_url, _remaining_ms(deadline_at));
    current_page = active_page;

    bool login_detected = false;
    bool product_page_opened = false;
    // The list is looked at before the deadline, so a request seen in the last wait counts.
    while (true) {
      state->captured->throw_body_failure();
      if (!state->captured->empty()) {
        return watch_result(context, *state->captured, login_detected, active_page,
                            _remaining_ms(deadline_at), options.on_notice);
      }
      if (clock.monotonic() >= deadline_at) break;
      for (const auto& page : pages_of(context)) register_page(page);
      if (!login_detected) {
        login_detected =
            _is_marketplace_logged_in(s.context(), pages_of(context), options.marketplace_url);
      }
      if (login_detected && !product_page_opened) {
        active_page =
            open_watched_page(context, register_page, options.page_url, _remaining_ms(deadline_at));
        current_page = active_page;
        product_page_opened = true;
      }
      if (options.on_progress) {
        options.on_progress({.elapsed_seconds = clock.monotonic() - started_at,
                             .budget_seconds = budget_seconds,
                             .login_detected = login_detected,
                             .product_page_open = product_page_opened});
      }
      try {
        _wait_page_or_sleep(active_page, std::min<std::int64_t>(_remaining_ms(deadline_at), 1000));
      } catch (const automation::TargetClosedError&) {
        // The user closed the tab the passes were paced on. The watch covers every page,
        // so it goes on, paced by another open one; with none left (or the connection
        // gone, which closes them all) the failure stands.
        auto open = pages_of(context);
        std::erase(open, active_page);
        if (open.empty()) throw;
        active_page = open.back();
      }
    }
    // Thrown inside the session so that the close and the stop come first.
    throw domain::SeedRequestNotCapturedError::after_watch(
        "未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 " +
            std::to_string(budget_seconds) + " 秒；请确认 " + text::trim_upper(options.country) +
            " 站点已登录且目标商品页支持 Rufus: " + options.page_url,
        login_detected);
  });
}

}  // namespace amazon_rufus::services
