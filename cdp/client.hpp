#pragma once

// Our synchronous CDP client: the one real implementation of the automation interface.

#include "automation/automation.hpp"

namespace cdp {

// The client's entry point, for automation::register_client_factory.
automation::ClientFactory client_factory();

// Makes the client call that is blocking now (or the next one) fail with
// automation::InterruptedError within about 100 ms, as a Ctrl-C does: it records the request
// to stop (os/console.hpp). Async-signal-safe. The first call that throws takes the request,
// so the clean-up that follows can still talk to the browser.
void request_interrupt() noexcept;

}  // namespace cdp
