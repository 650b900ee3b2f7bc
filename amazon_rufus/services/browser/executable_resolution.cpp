// Finding the Chrome/Edge executable: a named path, the search path, the usual install
// locations.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"

namespace amazon_rufus::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNotFoundMessage =
    "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";

// "~" and "~/x" use the current user's home, "~user" and "~user/x" that user's; an unknown
// user leaves the text as it is.
std::string expand_tilde(const std::string& text, Environment& env) {
  if (text.empty() || text[0] != '~') return text;
  const auto slash = text.find('/');
  const std::string user =
      text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
  std::optional<fs::path> home;
  if (user.empty()) {
    home = env.home();
  } else {
    home = env.user_home(user);
  }
  if (!home) return text;
  return home->native() + rest;  // doubled separators go with the normal form
}

// Repeated separators and "." components dropped, no trailing separator. ".." stays: folding
// it away without looking at the disk could name a different file than the one checked.
std::string normal_form(const std::string& text) {
  std::string out = !text.empty() && text[0] == '/' ? "/" : "";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    const std::string_view part(text.data() + i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? "." : out;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

// The directories of the search path, in order. Empty and relative entries (which would
// mean the current directory) are left out, so the working directory cannot supply the
// browser.
std::vector<fs::path> search_dirs(Environment& env) {
  std::optional<std::string> path = env.get("PATH");
  if (!path) {
    std::string def(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (!def.empty()) {
      ::confstr(_CS_PATH, def.data(), def.size());
      def.pop_back();  // the terminating NUL
    }
    path = def.empty() ? std::string("/bin:/usr/bin") : def;
  }
  std::vector<fs::path> dirs;
  std::size_t i = 0;
  while (i <= path->size()) {
    std::size_t j = path->find(':', i);
    if (j == std::string::npos) j = path->size();
    fs::path dir = path->substr(i, j - i);
    if (dir.is_absolute()) dirs.push_back(std::move(dir));
    i = j + 1;
  }
  return dirs;
}

// Each name over the whole search path before the next name.
std::optional<std::string> which_first(const std::vector<fs::path>& dirs,
                                       std::initializer_list<const char*> names) {
  for (const char* name : names) {
    for (const auto& dir : dirs) {
      fs::path candidate = dir / name;
      if (is_executable_file(candidate)) return candidate.string();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string BrowserAttachService::_resolve_chrome_path(
    const std::optional<std::string>& chrome_path) {
  Environment& env = *seams_.environment;
  if (chrome_path && !chrome_path->empty()) {
    const std::string expanded = expand_tilde(*chrome_path, env);
    if (entry_exists(expanded)) return normal_form(expanded);
    throw domain::ChromeCdpUnavailableError("指定的 Chrome 路径不存在: " + *chrome_path);
  }

  const auto dirs = search_dirs(env);
  if (auto found = which_first(dirs, {"chrome.exe", "chrome", "msedge.exe", "msedge"})) {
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
    const fs::path candidate = fs::path(**base) / relative;
    if (entry_exists(candidate)) return candidate.string();
  }

  // Linux and macOS installs, only once the names above found nothing.
  if (auto found =
          which_first(dirs, {"google-chrome", "google-chrome-stable", "chromium",
                             "chromium-browser", "microsoft-edge", "microsoft-edge-stable"})) {
    return *found;
  }
  for (const char* bundle : {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                             "/Applications/Chromium.app/Contents/MacOS/Chromium",
                             "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}) {
    if (is_executable_file(bundle)) return bundle;
  }

  throw domain::ChromeCdpUnavailableError(kNotFoundMessage);
}

}  // namespace amazon_rufus::services
