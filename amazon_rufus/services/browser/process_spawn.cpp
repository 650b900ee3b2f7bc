#include "amazon_rufus/services/browser/process_spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <system_error>

extern char** environ;

namespace amazon_rufus::services {
namespace {

std::mutex g_children_mutex;
std::vector<pid_t> g_children;

// posix_spawn_file_actions_t and its cleanup.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() {
    if (int rc = posix_spawn_file_actions_init(&actions)) {
      throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_init");
    }
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  void check(int rc, const char* what) {
    if (rc) throw std::system_error(rc, std::generic_category(), what);
  }
};

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn: no program");
  reap_exited_children();

  FileActions fa;
  fa.check(posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0),
           "posix_spawn_file_actions_addopen");
  fa.check(posix_spawn_file_actions_adddup2(&fa.actions, 1, 2), "posix_spawn_file_actions_adddup2");
  // A long-lived browser must not keep the host's sockets and files open.
  fa.check(posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3),
           "posix_spawn_file_actions_addclosefrom_np");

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
  std::vector<pid_t> running;
  for (pid_t pid : g_children) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) running.push_back(pid);  // still running
    // r == pid: collected now; r < 0 (ECHILD): the host reaped it or ignores SIGCHLD.
  }
  g_children = std::move(running);
}

}  // namespace amazon_rufus::services
