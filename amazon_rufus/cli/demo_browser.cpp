#include "amazon_rufus/cli/demo_browser.hpp"

#include "fixture/headless_chromium.hpp"
#include "os/command_lookup.hpp"

namespace mervik::cli {
namespace fs = std::filesystem;
using os::is_executable_file;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::optional<fs::path> find_demo_chromium(const std::optional<std::string>& chrome_path,
                                           const std::optional<std::string>& path_env) {
  if (chrome_path) {
    if (is_executable_file(*chrome_path)) return fs::path(*chrome_path);
    return std::nullopt;
  }
  if (is_executable_file("/usr/bin/chromium")) return fs::path("/usr/bin/chromium");
  const os::CommandSearch search = os::command_search(
      [&](const std::string& name) { return name == "PATH" ? path_env : std::nullopt; });
  for (const char* name : {"chromium", "google-chrome"}) {
    if (auto found = os::find_command(search, name)) return found;
  }
  return std::nullopt;
}

std::string demo_wrapper_script(const fs::path& chromium, const fs::path& pid_file, bool no_sandbox,
                                const fs::path& temp_dir) {
  std::string script = "#!/bin/sh\n";
  script += "echo $$ > " + shell_quote(pid_file.string()) + "\n";
  if (!temp_dir.empty()) script += "TMPDIR=" + shell_quote(temp_dir.string()) + "; export TMPDIR\n";
  script += "exec " + shell_quote(chromium.string());
  for (const auto& flag : fixture::headless_chromium_flags(no_sandbox)) script += " " + flag;
  script += " \"$@\"\n";
  return script;
}

}  // namespace mervik::cli
