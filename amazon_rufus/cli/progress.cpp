#include "amazon_rufus/cli/progress.hpp"

#include <cmath>

#include "amazon_rufus/cli/messages.hpp"

namespace mervik::cli {
namespace {

int phase_of(const amazon_rufus::services::WatchProgress& p) {
  return p.product_page_open ? 2 : p.login_detected ? 1 : 0;
}

}  // namespace

WatchProgressPrinter::WatchProgressPrinter(std::ostream& err, bool terminal, double plain_interval)
    : err_(err), terminal_(terminal), plain_interval_(plain_interval) {}

WatchProgressPrinter::~WatchProgressPrinter() { finish(); }

std::string WatchProgressPrinter::describe(const amazon_rufus::services::WatchProgress& p) {
  std::string what;
  switch (phase_of(p)) {
    case 0:
      what = say("waiting for sign-in in the browser", "等待在浏览器中登录");
      break;
    case 1:
      what = say("signed in; opening the product page", "已登录；正在打开商品页面");
      break;
    default:
      what = say("product page open; waiting for its Rufus request",
                 "商品页面已打开；等待其 Rufus 请求");
      break;
  }
  auto elapsed = static_cast<long long>(std::floor(std::max(0.0, p.elapsed_seconds)));
  const std::string times =
      std::to_string(elapsed) + "s / " + std::to_string(p.budget_seconds) + "s";
  return say("watch: " + what + " (" + times + ")", "watch：" + what + "（" + times + "）");
}

void WatchProgressPrinter::update(const amazon_rufus::services::WatchProgress& p) {
  if (terminal_) {
    err_ << "\r\x1b[2K" << describe(p) << std::flush;
    drawn_ = true;
    return;
  }
  int phase = phase_of(p);
  if (printed_any_ && phase == last_phase_ && p.elapsed_seconds - last_printed_ < plain_interval_) {
    return;
  }
  err_ << describe(p) << "\n" << std::flush;
  printed_any_ = true;
  last_phase_ = phase;
  last_printed_ = p.elapsed_seconds;
}

void WatchProgressPrinter::finish() {
  if (terminal_ && drawn_) {
    err_ << "\r\x1b[2K" << std::flush;
    drawn_ = false;
  }
}

}  // namespace mervik::cli
