#pragma once

// `mervik amazon-rufus demo`: the whole sign-in watch and capture, offline, against the
// bundled fixture marketplace and a headless Chromium of its own.

#include "amazon_rufus/cli/command_line.hpp"
#include "amazon_rufus/cli/demo_browser.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"

namespace mervik::cli {

// Throws what the watch throws, and ChromeCdpUnavailableError when no Chromium is found.
// The fixture, the browser and the temporary directory are gone on every way out.
void run_demo(const Invocation& inv, Io& io, amazon_rufus::services::ServiceSeams seams);

}  // namespace mervik::cli
