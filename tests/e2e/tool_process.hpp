#pragma once

// The mervik binary run as the user runs it: its own process, stdout and stderr captured
// in files, an environment of the test's choosing, and a kill by pid on every way out.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace test_support {

// Variables set on top of the inherited environment; an empty value removes one.
using ToolEnv = std::map<std::string, std::optional<std::string>>;

// $MERVIK_BINARY_DIR/amazon_rufus/cli/mervik; throws when CTest did not set the variable,
// so that no test runs some other build's binary.
std::string mervik_binary();

class ToolProcess {
 public:
  // Starts `mervik args...` with `env` on top of this process's environment.
  explicit ToolProcess(const std::vector<std::string>& args, const ToolEnv& env = {});
  // Another program run beside the tool (a path, or a name looked up on PATH).
  struct Program {
    explicit Program(std::string p) : path(std::move(p)) {}
    std::string path;
  };
  ToolProcess(const Program& program, const std::vector<std::string>& args,
              const ToolEnv& env = {});
  // SIGKILL and reap when still running.
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // The exit code (128 + signal when a signal ended it), or nothing when `limit` passed.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  std::string out() const;
  std::string err() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `mervik args...` to the end (killed after `limit`): code, stdout, stderr.
struct ToolResult {
  std::optional<int> code;  // absent when it was still running at the limit
  std::string out, err;
};
ToolResult run_tool(const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::minutes(3),
                    const ToolEnv& env = {});

// What must never show on the tool's stderr: a crash, an uncaught exception, a sanitizer
// report. Empty when the text is clean, else what was found.
std::string crash_marks(const std::string& err);

}  // namespace test_support
