#pragma once

// How a failure reaches the user: its exit code and the lines printed on stderr.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "os/console.hpp"

namespace mervik::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitBrowserUnavailable = 3,
  kExitNotCaptured = 4,
  kExitInterrupted = 130,
};

// A bad command line found after parsing (a --cdp-url whose port cannot be read, ...).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 3 for ChromeCdpUnavailableError and for the browser going away or not answering in time
// (the client's TargetClosedError and TimeoutError), 4 for SeedRequestNotCapturedError, 2 for
// UsageError, 130 for automation::InterruptedError (the user asked to stop), 1 for anything else (a
// null pointer included).
int exit_code_for(const std::exception_ptr& error);

// The one line printed when a request to stop ended the command ("Interrupted.",
// "Terminated.", "Hung up."), in the tool's language.
std::string stop_message(os::StopRequest request);

// The failure's message (the browser going away or not answering is told in the words of
// the domain's messages, the client's text becoming its cause); with `verbose`, one more line per
// cause, walking the domain errors' cause() and std::nested_exception. Every line is made safe for
// a terminal and a log: one line, printable, bounded, with header-like secrets masked.
std::vector<std::string> describe_failure(std::exception_ptr error, bool verbose);

// One line of text fit for stderr: control characters become blanks, invalid UTF-8
// becomes '?', values after "cookie"/"authorization"-like names are masked, and the
// text is cut at `max_bytes` (on a character boundary) with "…" appended.
std::string safe_line(std::string_view text, std::size_t max_bytes = 400);

}  // namespace mervik::cli
