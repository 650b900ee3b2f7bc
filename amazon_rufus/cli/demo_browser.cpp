#include "amazon_rufus/cli/demo_browser.hpp"

#include <unistd.h>

#include <sstream>
#include <system_error>
#include <vector>

namespace mervik::cli {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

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
  std::vector<std::string> dirs;
  if (path_env) {
    std::stringstream ss(*path_env);
    std::string d;
    while (std::getline(ss, d, ':')) {
      if (!d.empty()) dirs.push_back(d);
    }
  }
  for (const char* name : {"chromium", "google-chrome"}) {
    for (const auto& d : dirs) {
      fs::path candidate = fs::path(d) / name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string demo_wrapper_script(const fs::path& chromium, const fs::path& pid_file,
                                bool no_sandbox) {
  std::string script = "#!/bin/sh\n";
  script += "echo $$ > " + shell_quote(pid_file.string()) + "\n";
  script += "exec " + shell_quote(chromium.string()) +
            " --headless --disable-gpu --disable-background-networking"
            " --disable-component-update --disable-sync";
  if (no_sandbox) script += " --no-sandbox";
  script += " \"$@\"\n";
  return script;
}

}  // namespace mervik::cli
