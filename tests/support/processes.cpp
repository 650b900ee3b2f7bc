#include "tests/support/processes.hpp"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace test_support {
namespace {

// Empty when the file cannot be read: libstdc++ throws when a /proc entry goes away
// in the middle of the read.
std::string read_proc_file(const std::filesystem::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  const pid_t self = ::getpid();
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    if (read_proc_file(it->path() / "cmdline").find(needle) != std::string::npos) {
      out.push_back(pid);
    }
  }
  return out;
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  ProcessStat s;
  std::string skip;
  rest >> s.state >> s.ppid >> s.pgid;
  for (int field = 6; field < 22 && rest >> skip; ++field) {
  }
  rest >> s.start_ticks;
  if (!rest) return std::nullopt;
  return s;
}

bool process_gone(pid_t pid) {
  const auto s = process_stat(pid);
  return !s || s->state == 'Z';
}

}  // namespace test_support
