#pragma once

// The lock a Chromium-family browser keeps in the user-data directory it runs on: who holds
// it, and whether that process still runs. Read only; nothing is changed.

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

// The program name of a running process ("chromium"), when the system tells.
std::optional<std::string> process_program_name(ProcessId id);

}  // namespace os
