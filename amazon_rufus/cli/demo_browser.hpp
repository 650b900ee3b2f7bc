#pragma once

// The demo's own headless Chromium: which executable, and the wrapper script that the
// service launches in its place.

#include <filesystem>
#include <optional>
#include <string>

namespace mervik::cli {

// The Chromium the demo runs: `chrome_path` when given (it must exist), else
// /usr/bin/chromium, else `chromium` or `google-chrome` on PATH; absent when none is found.
std::optional<std::filesystem::path> find_demo_chromium(
    const std::optional<std::string>& chrome_path, const std::optional<std::string>& path_env);

// The text of a shell script that records its pid in `pid_file` and execs `chromium`
// with the headless flags in front of its own arguments. With `temp_dir`, Chromium keeps
// its temporary files (its singleton socket among them) there, so that they go with the
// demo's scratch directory even when it is stopped before it can tidy up.
std::string demo_wrapper_script(const std::filesystem::path& chromium,
                                const std::filesystem::path& pid_file, bool no_sandbox,
                                const std::filesystem::path& temp_dir = {});

// `text` quoted for a POSIX shell.
std::string shell_quote(const std::string& text);

}  // namespace mervik::cli
