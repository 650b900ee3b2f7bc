#pragma once

// Ctrl-C (and the other requests to stop, see os/console.hpp) while the tool works: the
// waits outside the browser client must stop too.

#include <memory>

#include "amazon_rufus/services/browser/platform.hpp"

namespace mervik::cli {

// A clock whose sleeps end early, by throwing automation::InterruptedError, once a stop was
// requested.
std::shared_ptr<amazon_rufus::services::Clock> interruptible_clock(
    std::shared_ptr<amazon_rufus::services::Clock> inner);

}  // namespace mervik::cli
