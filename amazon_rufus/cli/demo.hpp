#pragma once

// `mervik amazon-rufus demo`: the whole sign-in watch and capture, offline, against the
// bundled fixture marketplace and a headless Chromium of its own.

#include <filesystem>
#include <optional>
#include <string>

#include "amazon_rufus/cli/command_line.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"

namespace mervik::cli {

struct Io;

// Throws what the watch throws, and ChromeCdpUnavailableError when no Chromium is found.
// The fixture, the browser and the temporary directory are gone on every way out.
void run_demo(const Invocation& inv, Io& io, amazon_rufus::services::ServiceSeams seams);

// The Chromium the demo runs: `chrome_path` when given (it must exist), else
// /usr/bin/chromium, else `chromium` or `google-chrome` on PATH; absent when none is found.
std::optional<std::filesystem::path> find_demo_chromium(const std::optional<std::string>& chrome_path,
                                                        const std::optional<std::string>& path_env);

// The text of a shell script that records its pid in `pid_file` and execs `chromium`
// with the headless flags in front of its own arguments.
std::string demo_wrapper_script(const std::filesystem::path& chromium,
                                const std::filesystem::path& pid_file, bool no_sandbox);

// `text` quoted for a POSIX shell.
std::string shell_quote(const std::string& text);

}  // namespace mervik::cli
