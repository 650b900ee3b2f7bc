#pragma once

// The console and the requests to stop that reach the process through it or the system:
// Ctrl-C, termination and hang-up (SIGINT, SIGTERM, SIGHUP on POSIX; Ctrl-C, Ctrl-Break
// and the console closing on Windows).

#include <streambuf>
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

// The one record of a request to stop. The first request since the handlers were installed
// (or reset) stays readable here, whether a call took it or not; none when there was none.
StopRequest stop_requested() noexcept;
// Records a request as the handlers do, without the hook: for a program that stops its own
// work. Async-signal-safe. A later request keeps the first one's kind and can be taken again.
void request_stop(StopRequest request) noexcept;
// True for exactly one caller per request: the blocked call that takes it ends, and the
// clean-up after it runs undisturbed. Async-signal-safe.
bool take_stop_request() noexcept;
// Whether a request came that no call has taken yet.
bool stop_pending() noexcept;
// Hands a taken request back for the next call to take (one seen inside a nested handler
// belongs to the call the handler runs in).
void give_back_stop_request() noexcept;
// For tests and for a new run: forget an earlier request.
void reset_stop_request() noexcept;

// The exit code a shell shows for a process that such a request ended: 130, 143, 129.
int stop_exit_code(StopRequest request) noexcept;

// Whether standard error is a terminal (progress lines are redrawn in place there).
bool stderr_is_terminal();

// Standard error for the tool's lines (an os::LineBuffer): each line goes out whole, on a
// Windows console as UTF-16 through WriteConsoleW (a console cannot put together a UTF-8
// character split across writes), everywhere else as one write of its bytes.
std::streambuf& standard_error_buffer();

// Makes the console show UTF-8 output as such (nothing to do on POSIX).
void prepare_console();

// The program's arguments after its name, in UTF-8 (from the wide command line on Windows).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace os
