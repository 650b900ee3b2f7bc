#pragma once

// The version of a browser executable, without starting the browser itself.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace os {

// On POSIX the first line that `executable --version` prints ("Chromium 156.0.8078.159 built
// on ..."), the program ended after `limit` if it has not exited by then; on Windows, where
// that switch would open a window, the version folder beside the executable ("120.0.6099.130").
// Absent when nothing tells.
std::optional<std::string> browser_version(const std::filesystem::path& executable,
                                           std::chrono::milliseconds limit);

}  // namespace os
