// Finding the Chrome/Edge executable: a named path, the search path, the usual install
// locations.

#include <array>
#include <filesystem>
#include <system_error>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/command_lookup.hpp"
#include "os/environment.hpp"
#include "os/path_text.hpp"

namespace amazon_rufus::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNotFoundMessage =
    "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Each name over the whole search path before the next name.
std::optional<std::string> which_first(const os::CommandSearch& search,
                                       std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto found = os::find_command(search, name)) return os::path_to_utf8(*found);
  }
  return std::nullopt;
}

}  // namespace

std::string BrowserAttachService::_resolve_chrome_path(
    const std::optional<std::string>& chrome_path) {
  Environment& env = *seams_.environment;
  if (chrome_path && !chrome_path->empty()) {
    const std::string expanded = os::expand_tilde(*chrome_path, [&env](const std::string& user) {
      return user.empty() ? std::optional<fs::path>(env.home()) : env.user_home(user);
    });
    if (entry_exists(os::path_from_utf8(expanded))) return os::normal_path_text(expanded);
    throw domain::ChromeCdpUnavailableError("指定的 Chrome 路径不存在: " + *chrome_path);
  }

  const os::CommandSearch search =
      os::command_search([&env](const std::string& name) { return env.get(name); });
  if (auto found = which_first(search, {"chrome.exe", "chrome", "msedge.exe", "msedge"})) {
    return *found;
  }

  const auto program_files = env.get("ProgramFiles");
  const auto program_files_x86 = env.get("ProgramFiles(x86)");
  const auto local_app_data = env.get("LOCALAPPDATA");
  const std::array<std::pair<const std::optional<std::string>*, const char*>, 6> candidates{{
      {&program_files, "Google/Chrome/Application/chrome.exe"},
      {&program_files_x86, "Google/Chrome/Application/chrome.exe"},
      {&local_app_data, "Google/Chrome/Application/chrome.exe"},
      {&program_files, "Microsoft/Edge/Application/msedge.exe"},
      {&program_files_x86, "Microsoft/Edge/Application/msedge.exe"},
      {&local_app_data, "Microsoft/Edge/Application/msedge.exe"},
  }};
  for (const auto& [base, relative] : candidates) {
    if (!*base || (*base)->empty()) continue;
    const fs::path candidate = (os::path_from_utf8(**base) / relative).make_preferred();
    if (entry_exists(candidate)) return os::path_to_utf8(candidate);
  }

  // Linux and macOS installs, only once the names above found nothing.
  if (auto found =
          which_first(search, {"google-chrome", "google-chrome-stable", "chromium",
                               "chromium-browser", "microsoft-edge", "microsoft-edge-stable"})) {
    return *found;
  }
  for (const char* bundle : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                             "/Applications/Chromium.app/Contents/MacOS/Chromium",
                             "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}) {
    if (os::is_executable_file(bundle)) return bundle;
  }

  throw domain::ChromeCdpUnavailableError(kNotFoundMessage);
}

}  // namespace amazon_rufus::services
