#pragma once

// Runs the built `mervik` binary as a user would: a child process with its own stdout and
// stderr, an optional environment, a time limit, and a check that stderr never carries
// a secret.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// $MERVIK_BINARY_DIR/amazon_rufus/cli/mervik
std::string mervik_binary();

struct RunResult {
  int exit_code = -1;  // 128+N when ended by signal N
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or, with an empty optional, removed) on top of this process's.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::seconds limit{180};
  // Called about every 200 ms while the child runs, with its pid, the stderr read so far
  // and the time since the start; for tests that signal the child at some point.
  std::function<void(pid_t, const std::string&, std::chrono::milliseconds)> watcher;
};

// Runs mervik with `args` (after the program name). A child still running at the limit
// is killed and reported with exit_code -1.
RunResult run_mervik(const std::vector<std::string>& args, const RunOptions& options = {});

// File mode bits (07777) of `path`, not following a symlink.
unsigned file_mode(const std::filesystem::path& path);

std::string read_file(const std::filesystem::path& path);

// A fresh temporary directory, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback port on which nothing listens (bound, then released).
int closed_port();

// Pids of processes whose command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text);

}  // namespace e2e
