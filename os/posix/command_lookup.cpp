#include "os/command_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace os {

CommandSearch command_search(const EnvLookup& env) {
  std::optional<std::string> path = env("PATH");
  if (!path) {
    std::string def(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (!def.empty()) {
      ::confstr(_CS_PATH, def.data(), def.size());
      def.pop_back();  // the terminating NUL
    }
    path = def.empty() ? std::string("/bin:/usr/bin") : def;
  }
  CommandSearch search;
  std::size_t i = 0;
  while (i <= path->size()) {
    std::size_t j = path->find(':', i);
    if (j == std::string::npos) j = path->size();
    std::filesystem::path dir = path->substr(i, j - i);
    if (dir.is_absolute()) search.dirs.push_back(std::move(dir));
    i = j + 1;
  }
  return search;
}

std::optional<std::filesystem::path> find_command(const CommandSearch& search,
                                                  const std::string& name) {
  for (const auto& dir : search.dirs) {
    std::filesystem::path candidate = dir / name;
    if (is_executable_file(candidate)) return candidate;
    for (const auto& ext : search.extensions) {
      std::filesystem::path with_ext = dir / (name + ext);
      if (is_executable_file(with_ext)) return with_ext;
    }
  }
  return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string normal_path_text(const std::string& text) {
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

}  // namespace os
