#pragma once

// Paths from and to the UTF-8 text that the tool and the service carry. On POSIX the bytes
// pass unchanged; on Windows they become the UTF-16 of the file system (a plain
// std::filesystem::path(std::string) would read them in the ANSI code page there).

#include <filesystem>
#include <string>
#include <string_view>

namespace os {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace os
