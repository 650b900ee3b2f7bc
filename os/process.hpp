#pragma once

// Starting a child process from an argument vector, and collecting the ones that ended.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace os {

// A child's process id, as the system shows it.
using ProcessId = std::int64_t;

// How a child ended: its exit code, or (POSIX) the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  int value = 0;
};

// "exit status 1", "signal 9 (Killed)".
std::string describe(const ExitStatus& status);

// Starts argv[0] (a path; no shell, no search path) with `argv`. Standard input, working
// directory and environment are the caller's; standard output and error go to the null
// device; no descriptor or handle of the caller's beyond the standard three is inherited;
// the child stays in the caller's process group (console). Returns once the program has been
// started, without waiting for it. Throws std::system_error when the system cannot start
// it, a program that cannot be executed included; on Windows that is anything but an
// executable image (".exe", ".com"): a batch file would run through the command interpreter.
ProcessId spawn_process(const std::vector<std::string>& argv);

// Collects, without blocking, every child that spawn_process started and that has ended
// since, so that none stays a zombie of a long-running host. Children the host reaped
// itself are forgotten. The host's signal handling is not touched.
void reap_exited_children();

// How a child that spawn_process started has ended (collecting it if need be); absent while
// it runs, and for a child whose end could not be learnt (the host reaped it itself).
std::optional<ExitStatus> child_exit_status(ProcessId id);

// Whether the process has ended. A child of ours is collected; for another process the
// answer is whether the system still knows it.
bool process_has_ended(ProcessId id);

// Asks the process to end (SIGTERM; on Windows, where no such request exists, it is ended).
void request_process_stop(ProcessId id);

// Ends the process at once (SIGKILL; TerminateProcess on Windows).
void kill_process(ProcessId id);

}  // namespace os
