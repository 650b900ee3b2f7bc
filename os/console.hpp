#pragma once

// The console and the requests to stop that reach the process through it or the system:
// Ctrl-C, termination and hang-up (SIGINT, SIGTERM, SIGHUP on POSIX; Ctrl-C, Ctrl-Break
// and the console closing on Windows).

#include <string>
#include <vector>

namespace os {

enum class StopRequest {
  none,
  interrupt,  // Ctrl-C (SIGINT; Ctrl-C or Ctrl-Break on Windows)
  terminate,  // SIGTERM (shutdown on Windows)
  hangup,     // SIGHUP (the console window closed on Windows)
};

// Called from the signal handler (POSIX) or the console's handler thread (Windows) on the
// first request: must be async-signal-safe and must not block.
using StopHook = void (*)() noexcept;

// Installs the handlers. The first request is recorded and calls `hook` (may be null), so
// that the blocked work stops and the clean-up still runs; it also puts the default actions
// back, so a second request ends the process at once. Installing again replaces the hook.
void install_stop_handlers(StopHook hook);
// Puts back what was there before install_stop_handlers.
void remove_stop_handlers();

// The first request since the handlers were installed (or reset); none when there was none.
StopRequest stop_requested() noexcept;
// For tests and for a new run: forget an earlier request.
void reset_stop_request() noexcept;

// The exit code a shell shows for a process that such a request ended: 130, 143, 129.
int stop_exit_code(StopRequest request) noexcept;

// Whether standard error is a terminal (progress lines are redrawn in place there).
bool stderr_is_terminal();

// Makes the console show UTF-8 output as such (nothing to do on POSIX).
void prepare_console();

// The program's arguments after its name, in UTF-8 (from the wide command line on Windows).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace os
