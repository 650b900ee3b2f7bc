#include "os/browser_version.hpp"

#include <array>
#include <system_error>

#include "os/windows/wide.hpp"

namespace os {
namespace {

using Version = std::array<unsigned long, 4>;

// "120.0.6099.130": four numbers joined by dots.
std::optional<Version> version_of(const std::wstring& name) {
  Version v{};
  std::size_t part = 0;
  bool digit = false;
  for (wchar_t c : name) {
    if (c == L'.') {
      if (!digit || ++part == v.size()) return std::nullopt;
      digit = false;
    } else if (c >= L'0' && c <= L'9' && v[part] < 100000000) {
      v[part] = v[part] * 10 + static_cast<unsigned long>(c - L'0');
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (part != v.size() - 1 || !digit) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> browser_version(const std::filesystem::path& executable,
                                           std::chrono::milliseconds) {
  // Chrome and Edge install their files in a folder named after the version, beside the
  // executable (the newest one stays while an update waits).
  std::error_code ec;
  std::optional<std::wstring> newest;
  Version newest_version{};
  for (std::filesystem::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::wstring name = it->path().filename().native();
    const auto version = version_of(name);
    if (!version || !it->is_directory(ec)) continue;
    if (!newest || *version > newest_version) {
      newest = name;
      newest_version = *version;
    }
  }
  if (!newest) return std::nullopt;
  return win::narrow(*newest);
}

}  // namespace os
