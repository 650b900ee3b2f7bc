#pragma once

// `mervik amazon-rufus doctor [COUNTRY]`: what stands between the user and a working
// `watch`, found out without launching or changing anything.

#include "amazon_rufus/cli/command_line.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"

namespace mervik::cli {

// Prints one line per check (with `inv.json`, one JSON object) on stdout, all within
// `inv.timeout_seconds`. Returns 0 when `watch` could run now, 1 otherwise.
int run_doctor(const Invocation& inv, Io& io, const amazon_rufus::services::ServiceSeams& seams);

}  // namespace mervik::cli
