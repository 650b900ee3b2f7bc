#include "tests/support/chromium_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture/headless_chromium.hpp"
#include "net/http_get.hpp"

namespace test_support {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string tail_of(const fs::path& file, std::size_t max_bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > max_bytes) text = "..." + text.substr(text.size() - max_bytes);
  return text;
}

// The port from DevToolsActivePort once the browser has written it whole.
std::optional<std::uint16_t> read_active_port(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string first, second;
  if (!std::getline(in, first) || !std::getline(in, second)) return std::nullopt;
  char* end = nullptr;
  const long port = std::strtol(first.c_str(), &end, 10);
  if (end == first.c_str() || *end != '\0' || port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// A browser given its port writes no DevToolsActivePort: the port once its endpoint answers.
std::optional<std::uint16_t> answering_port(int port) {
  try {
    net::http_get("http://127.0.0.1:" + std::to_string(port) + "/json/version",
                  std::chrono::milliseconds(1000));
    return static_cast<std::uint16_t>(port);
  } catch (const net::HttpClientError&) {
    return std::nullopt;
  }
}

// True once `pid` has exited; leaves it unreaped so that its group id stays reserved.
bool exited_without_reaping(pid_t pid, siginfo_t& info) {
  info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

constexpr const char* kOwnerFile = "owner";

// A test process that dies without unwinding (a crash, SIGKILL by a time-out) takes its
// browser with it (PR_SET_PDEATHSIG) but leaves the profile behind. Each start removes
// those whose recorded owner process is gone; directories of live processes, or without an
// owner record, are left alone.
void remove_orphaned_profiles() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("mervik-chromium-", 0) != 0 || !entry.is_directory(ec)) continue;
    std::ifstream in(entry.path() / kOwnerFile);
    long owner = 0;
    if (!(in >> owner) || owner <= 0) continue;
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

std::optional<std::string> find_chromium() {
  if (const char* env = std::getenv("CHROMIUM"); env && *env) {
    const std::string named(env);
    if (named.find('/') == std::string::npos) return on_path(named);
    if (is_executable_file(named)) return named;
    return std::nullopt;  // a wrong override is not silently replaced
  }
  if (is_executable_file("/usr/bin/chromium")) return std::string("/usr/bin/chromium");
  return on_path("chromium");
}

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

ChromiumProcess::ChromiumProcess(ChromiumOptions options) {
  auto exe = find_chromium();
  if (!exe) throw std::runtime_error("Chromium not found (set CHROMIUM or install chromium)");
  executable_ = *exe;

  remove_orphaned_profiles();
  std::string base_template = (fs::temp_directory_path() / "mervik-chromium-XXXXXX").string();
  if (!::mkdtemp(base_template.data())) {
    throw std::runtime_error(std::string("cannot create a Chromium profile directory: ") +
                             std::strerror(errno));
  }
  base_ = base_template;
  profile_ = options.user_data_dir.value_or(base_ / "profile");
  const fs::path log = base_ / "chromium.log";
  std::error_code ec;
  fs::create_directories(profile_, ec);
  {
    // Whole or absent, never half written: another process's sweep may read it.
    std::ofstream(base_ / "owner.tmp") << ::getpid() << "\n";
    fs::rename(base_ / "owner.tmp", base_ / kOwnerFile, ec);
  }

  std::vector<std::string> args = {executable_};
  for (auto& flag : fixture::headless_chromium_flags(::geteuid() == 0)) {
    args.push_back(std::move(flag));
  }
  args.push_back("--user-data-dir=" + profile_.string());
  args.push_back("--remote-debugging-port=" + std::to_string(options.port));
  for (const auto& a : options.extra_args) args.push_back(a);
  if (!options.start_url.empty()) args.push_back(options.start_url);

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();

  // fork+exec rather than posix_spawn: the child gets its own process group (so every
  // helper process it starts can be ended with it) and dies with this test process.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    fs::remove_all(base_, ec);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(err));
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = child;
  ::setpgid(child, child);  // also from here, so there is no race with kill(-pid)

  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  const fs::path port_file = profile_ / "DevToolsActivePort";
  for (;;) {
    if (auto port = options.port > 0 ? answering_port(options.port) : read_active_port(port_file)) {
      port_ = *port;
      return;
    }
    siginfo_t info{};
    if (exited_without_reaping(pid_, info)) {
      const std::string why = info.si_code == CLD_EXITED
                                  ? "exited with status " + std::to_string(info.si_status)
                                  : "was killed by signal " + std::to_string(info.si_status);
      kill_hard();
      const std::string output = tail_of(log, 2000);
      fs::remove_all(base_, ec);
      throw std::runtime_error("Chromium " + why + " before it opened its DevTools port:\n" +
                               output);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      const std::string output = tail_of(log, 2000);
      kill_hard();
      fs::remove_all(base_, ec);
      throw std::runtime_error("Chromium did not open its DevTools port in time:\n" + output);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChromiumProcess::~ChromiumProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    siginfo_t info{};
    while (!exited_without_reaping(pid_, info) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill_hard();
  }
  std::error_code ec;
  if (!base_.empty()) fs::remove_all(base_, ec);
}

std::string ChromiumProcess::cdp_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The group is signalled while its leader is not yet reaped, so its id cannot have been
// reused: every process in it was started by this browser.
void ChromiumProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace test_support
