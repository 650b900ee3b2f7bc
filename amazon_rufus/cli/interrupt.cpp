#include "amazon_rufus/cli/interrupt.hpp"

#include <algorithm>

#include "automation/errors.hpp"
#include "os/console.hpp"

namespace mervik::cli {
namespace {

class InterruptibleClock final : public amazon_rufus::services::Clock {
 public:
  explicit InterruptibleClock(std::shared_ptr<amazon_rufus::services::Clock> inner)
      : inner_(std::move(inner)) {}
  double monotonic() override { return inner_->monotonic(); }
  double wall() override { return inner_->wall(); }
  void sleep(double seconds) override {
    // Slices short enough that Ctrl-C is felt at once.
    while (true) {
      if (os::stop_requested() != os::StopRequest::none) throw automation::InterruptedError();
      if (seconds <= 0) return;
      double slice = std::min(seconds, 0.05);
      inner_->sleep(slice);
      seconds -= slice;
    }
  }

 private:
  std::shared_ptr<amazon_rufus::services::Clock> inner_;
};

}  // namespace

std::shared_ptr<amazon_rufus::services::Clock> interruptible_clock(
    std::shared_ptr<amazon_rufus::services::Clock> inner) {
  return std::make_shared<InterruptibleClock>(std::move(inner));
}

}  // namespace mervik::cli
