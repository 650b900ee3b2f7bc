#pragma once

// Running one parsed command against the service, and the whole program around it.

#include <ostream>
#include <string>
#include <vector>

#include "amazon_rufus/cli/command_line.hpp"
#include "amazon_rufus/cli/interrupt.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/console.hpp"

namespace mervik::cli {

struct FailureFacts;

// Runs `inv` with a service built from `seams`; throws what the service throws. On a failure
// that is not a request to stop, `facts` (when given) is filled for the hint.
void run_command(const Invocation& inv, Io& io, amazon_rufus::services::ServiceSeams seams,
                 FailureFacts* facts = nullptr);

// The program: parses `args` (after the program name), installs the Ctrl-C (and SIGTERM, SIGHUP)
// handlers (calling `hook`), runs the command and turns every failure into its message on stderr
// and its exit code. Never throws.
int main_entry(const std::vector<std::string>& args, Io& io, os::StopHook hook);

}  // namespace mervik::cli
