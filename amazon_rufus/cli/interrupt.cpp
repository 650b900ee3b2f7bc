#include "amazon_rufus/cli/interrupt.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>

#include "amazon_rufus/cli/errors.hpp"

namespace mervik::cli {
namespace {

volatile sig_atomic_t g_interrupted = 0;
std::atomic<InterruptHook> g_hook{nullptr};
struct sigaction g_previous {};
bool g_installed = false;

extern "C" void on_sigint(int) {
  g_interrupted = 1;
  if (InterruptHook hook = g_hook.load(std::memory_order_relaxed)) hook();
}

class InterruptibleClock final : public amazon_rufus::services::Clock {
 public:
  explicit InterruptibleClock(std::shared_ptr<amazon_rufus::services::Clock> inner)
      : inner_(std::move(inner)) {}
  double monotonic() override { return inner_->monotonic(); }
  double wall() override { return inner_->wall(); }
  void sleep(double seconds) override {
    // Slices short enough that Ctrl-C is felt at once.
    while (true) {
      if (interrupt_requested()) throw InterruptedByUser();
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

void install_interrupt_handler(InterruptHook hook) {
  g_hook.store(hook);
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the second Ctrl-C gets the default action and ends the process.
  action.sa_flags = SA_RESETHAND;
  if (::sigaction(SIGINT, &action, g_installed ? nullptr : &g_previous) == 0) g_installed = true;
}

void remove_interrupt_handler() {
  if (!g_installed) return;
  ::sigaction(SIGINT, &g_previous, nullptr);
  g_installed = false;
  g_hook.store(nullptr);
}

bool interrupt_requested() noexcept { return g_interrupted != 0; }
void reset_interrupt_request() noexcept { g_interrupted = 0; }

std::shared_ptr<amazon_rufus::services::Clock> interruptible_clock(
    std::shared_ptr<amazon_rufus::services::Clock> inner) {
  return std::make_shared<InterruptibleClock>(std::move(inner));
}

}  // namespace mervik::cli
