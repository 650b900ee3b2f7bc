#pragma once

// The lock a Chromium-family browser keeps in the user-data directory it runs on: who holds
// it, and whether that process still runs; and removing one its ended holder left.

#include <filesystem>
#include <optional>
#include <string>

#include "os/process.hpp"

namespace os {

struct ProfileLock {
  enum class State {
    none,     // no lock: no browser runs on the directory
    live,     // a running process holds it
    stale,    // left behind by a process that no longer runs (the next browser takes it over)
    foreign,  // names a process on another host, which cannot be checked from here
  };
  State state = State::none;
  std::optional<ProcessId> pid;  // the holder, when the lock names it
  std::string host;              // the host the lock names (POSIX), else empty
  std::string program;           // the live holder's program name, when the system tells
  std::filesystem::path file;    // the lock entry itself
};

// The lock of the browser profile `profile_dir` (on POSIX the "SingletonLock" link
// "HOST-PID"; on Windows the "lockfile" that the browser holds open). A directory that does
// not exist has none.
ProfileLock read_profile_lock(const std::filesystem::path& profile_dir);

// Removes what the browser `pid`, now ended, left on `profile_dir` because it was ended
// before it could clean up (a headless Chromium asked to end by SIGTERM leaves it too): on
// POSIX its lock naming this host and `pid`, the socket and cookie links beside it, and the
// socket's directory once nothing else is in it. A lock that names another process, or one
// that still runs, is left alone. On Windows the lock is free once its holder has ended, and
// nothing is removed. True when a lock was removed.
bool remove_ended_browser_lock(const std::filesystem::path& profile_dir, ProcessId pid);

// The program name of a running process ("chromium"), when the system tells.
std::optional<std::string> process_program_name(ProcessId id);

}  // namespace os
