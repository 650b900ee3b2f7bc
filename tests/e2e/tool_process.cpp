#include "tests/e2e/tool_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {
std::string mervik_binary() {
  const char* dir = std::getenv("MERVIK_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("MERVIK_BINARY_DIR is not set");
  return std::string(dir) + "/amazon_rufus/cli/mervik";
}

ToolProcess::ToolProcess(const std::vector<std::string>& args, const ToolEnv& env)
    : ToolProcess(Program(mervik_binary()), args, env) {}

ToolProcess::ToolProcess(const Program& program, const std::vector<std::string>& args,
                         const ToolEnv& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program.path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv_strings[0]);
  }
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> ToolProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ToolProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string ToolProcess::out() const { return read_file(dir_ / "out"); }
std::string ToolProcess::err() const { return read_file(dir_ / "err"); }

ToolResult run_tool(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                    const ToolEnv& env) {
  ToolProcess p(args, env);
  ToolResult r;
  r.code = p.wait(limit);
  if (!r.code) {
    p.signal(SIGKILL);
    p.wait(std::chrono::seconds(10));
  }
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string crash_marks(const std::string& err) {
  for (const char* mark :
       {"terminate called", "what():", "Aborted", "Segmentation fault", "AddressSanitizer",
        "runtime error:", "LeakSanitizer", "stack trace", "#0 0x"}) {
    if (err.find(mark) != std::string::npos) return mark;
  }
  return {};
}

}  // namespace test_support
