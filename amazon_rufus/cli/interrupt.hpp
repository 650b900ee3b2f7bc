#pragma once

// Ctrl-C while the tool works: the first SIGINT asks the blocked browser call to stop (so
// that the operation's clean-up still runs) and restores the default action, so a second
// Ctrl-C ends the process at once.

#include <memory>

#include "amazon_rufus/services/browser/platform.hpp"

namespace mervik::cli {

// Called from the signal handler: must be async-signal-safe.
using InterruptHook = void (*)() noexcept;

// Installs the SIGINT handler (sigaction, one-shot). `hook` may be null.
void install_interrupt_handler(InterruptHook hook);
// Puts back the action that was there before install_interrupt_handler.
void remove_interrupt_handler();

bool interrupt_requested() noexcept;
// For tests: forget an earlier request.
void reset_interrupt_request() noexcept;

// A clock whose sleeps end early, by throwing InterruptedByUser, once an interrupt was
// requested; used so that the waits outside the browser client stop on Ctrl-C too.
std::shared_ptr<amazon_rufus::services::Clock> interruptible_clock(
    std::shared_ptr<amazon_rufus::services::Clock> inner);

}  // namespace mervik::cli
