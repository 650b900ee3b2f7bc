#include "os/profile_lock.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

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

bool remove_ended_browser_lock(const std::filesystem::path& profile_dir, ProcessId pid) {
  namespace fs = std::filesystem;
  const ProfileLock lock = read_profile_lock(profile_dir);
  if (lock.state != ProfileLock::State::stale || lock.pid != pid) return false;
  std::error_code ec;
  // The socket lives in a directory of its own that the link names.
  const fs::path socket_link = profile_dir / "SingletonSocket";
  fs::path socket_dir;
  if (fs::is_symlink(fs::symlink_status(socket_link, ec))) {
    socket_dir = fs::read_symlink(socket_link, ec).parent_path();
  }
  for (const fs::path& link : {lock.file, socket_link, profile_dir / "SingletonCookie"}) {
    fs::remove(link, ec);
  }
  if (!socket_dir.is_absolute() || !fs::is_directory(fs::symlink_status(socket_dir, ec))) {
    return true;
  }
  // Only the browser's two entries go, and the directory with them: never anything else
  // that may sit there.
  const std::vector<std::string> own = {"SingletonSocket", "SingletonCookie"};
  for (fs::directory_iterator it(socket_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (std::find(own.begin(), own.end(), it->path().filename().string()) == own.end()) {
      return true;
    }
  }
  if (ec) return true;
  for (const std::string& name : own) fs::remove(socket_dir / name, ec);
  fs::remove(socket_dir, ec);
  return true;
}

std::optional<std::string> process_program_name(ProcessId id) {
  // Linux names it under /proc; elsewhere the name stays unknown.
  std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace os
