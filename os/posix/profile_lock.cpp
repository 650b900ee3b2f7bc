#include "os/profile_lock.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <string_view>
#include <system_error>

namespace os {
namespace {

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Linux: a process that has ended but is not yet collected (a zombie) runs no more.
bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  const auto close = line.rfind(')');  // the name in parentheses may hold anything
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool process_runs(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM: it runs under another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !is_zombie(pid);
}

}  // namespace

ProfileLock read_profile_lock(const std::filesystem::path& profile_dir) {
  ProfileLock lock;
  lock.file = profile_dir / "SingletonLock";
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(lock.file, ec);
  if (ec || !std::filesystem::exists(status)) return lock;
  // Something is there: it proves no live process unless it names one.
  lock.state = ProfileLock::State::stale;
  const std::filesystem::path target = std::filesystem::read_symlink(lock.file, ec);
  if (ec) return lock;
  // "HOST-PID"; a host name may itself hold '-'.
  const std::string text = target.string();
  const auto dash = text.rfind('-');
  if (dash == std::string::npos || dash == 0) return lock;
  long long pid = 0;
  const std::string_view digits = std::string_view(text).substr(dash + 1);
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0 || pid > INT_MAX) {
    return lock;
  }
  lock.pid = pid;
  lock.host = text.substr(0, dash);
  if (lock.host != this_host()) {
    lock.state = ProfileLock::State::foreign;
  } else if (process_runs(static_cast<pid_t>(pid))) {
    lock.state = ProfileLock::State::live;
    lock.program = process_program_name(pid).value_or("");
  }
  return lock;
}

std::optional<std::string> process_program_name(ProcessId id) {
  // Linux names it under /proc; elsewhere the name stays unknown.
  std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace os
