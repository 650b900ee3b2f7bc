#include "amazon_rufus/cli/progress.hpp"

#include <cmath>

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
      what = "waiting for sign-in in the browser";
      break;
    case 1:
      what = "signed in; opening the product page";
      break;
    default:
      what = "product page open; waiting for its Rufus request";
      break;
  }
  auto elapsed = static_cast<long long>(std::floor(std::max(0.0, p.elapsed_seconds)));
  return "watch: " + what + " (" + std::to_string(elapsed) + "s / " +
         std::to_string(p.budget_seconds) + "s)";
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
