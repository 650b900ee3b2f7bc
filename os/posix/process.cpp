#include "os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace os {
namespace {

std::mutex g_children_mutex;
std::vector<pid_t> g_children;                     // started, not yet seen to end
std::deque<std::pair<pid_t, ExitStatus>> g_ended;  // seen to end, newest last
constexpr std::size_t kEndedKept = 64;

// posix_spawn_file_actions_t and its cleanup.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() {
    if (int rc = posix_spawn_file_actions_init(&actions)) {
      throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_init");
    }
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void check(int rc, const char* what) {
    if (rc) throw std::system_error(rc, std::generic_category(), what);
  }
};

// A long-lived browser must not keep the host's sockets and files open.
void close_inherited_descriptors(FileActions& fa) {
#if defined(MERVIK_HAVE_ADDCLOSEFROM_NP)
  fa.check(posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3),
           "posix_spawn_file_actions_addclosefrom_np");
#else
  // Plain POSIX: close, in the child, every descriptor open now that would be inherited.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    fa.check(posix_spawn_file_actions_addclose(&fa.actions, fd),
             "posix_spawn_file_actions_addclose");
  }
#endif
}

ExitStatus status_of(int raw) {
  if (WIFSIGNALED(raw)) return {.signaled = true, .value = WTERMSIG(raw)};
  return {.signaled = false, .value = WIFEXITED(raw) ? WEXITSTATUS(raw) : raw};
}

void remember_ended(pid_t pid, ExitStatus status) {
  g_ended.emplace_back(pid, status);
  if (g_ended.size() > kEndedKept) g_ended.pop_front();
}

// With g_children_mutex held. True when `pid` is no longer running (collected now, or
// reaped by someone else).
bool poll_child(pid_t pid) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;                           // still running
  if (r == pid) remember_ended(pid, status_of(raw));  // collected now
  // r < 0 (ECHILD): the host reaped it or ignores SIGCHLD.
  return true;
}

}  // namespace

std::string describe(const ExitStatus& status) {
  if (!status.signaled) return "exit status " + std::to_string(status.value);
  std::string text = "signal " + std::to_string(status.value);
  if (const char* name = ::strsignal(status.value)) text += std::string(" (") + name + ")";
  return text;
}

ProcessId spawn_process(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn: no program");
  reap_exited_children();

  FileActions fa;
  fa.check(posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0),
           "posix_spawn_file_actions_addopen");
  fa.check(posix_spawn_file_actions_adddup2(&fa.actions, 1, 2), "posix_spawn_file_actions_adddup2");
  close_inherited_descriptors(fa);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // glibc runs the child with vfork semantics and returns the exec error here, so a file
  // that cannot be executed fails the call rather than producing a child that exits 127.
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa.actions, nullptr, args.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);

  std::lock_guard lock(g_children_mutex);
  g_children.push_back(pid);
  return pid;
}

void reap_exited_children() {
  std::lock_guard lock(g_children_mutex);
  std::erase_if(g_children, poll_child);
}

std::optional<ExitStatus> child_exit_status(ProcessId id) {
  const auto pid = static_cast<pid_t>(id);
  std::lock_guard lock(g_children_mutex);
  if (auto it = std::find(g_children.begin(), g_children.end(), pid); it != g_children.end()) {
    if (!poll_child(pid)) return std::nullopt;
    g_children.erase(it);
  }
  for (auto it = g_ended.rbegin(); it != g_ended.rend(); ++it) {
    if (it->first == pid) return it->second;
  }
  return std::nullopt;
}

bool process_has_ended(ProcessId id) {
  const auto pid = static_cast<pid_t>(id);
  {
    std::lock_guard lock(g_children_mutex);
    if (auto it = std::find(g_children.begin(), g_children.end(), pid); it != g_children.end()) {
      if (!poll_child(pid)) return false;
      g_children.erase(it);
      return true;
    }
    for (const auto& [ended, status] : g_ended) {
      if (ended == pid) return true;
    }
  }
  pid_t r;
  do {
    r = ::waitpid(pid, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return true;
  if (r < 0 && errno == ECHILD) return ::kill(pid, 0) != 0 && errno == ESRCH;
  return false;
}

void request_process_stop(ProcessId id) { ::kill(static_cast<pid_t>(id), SIGTERM); }

void kill_process(ProcessId id) { ::kill(static_cast<pid_t>(id), SIGKILL); }

}  // namespace os
