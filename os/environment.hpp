#pragma once

// Environment variables, home directories and the tilde convention of the platform's
// shells. Text is UTF-8 on every platform.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace os {

// An environment variable of this process; absent when unset.
std::optional<std::string> get_env(const std::string& name);

// The current user's home directory: the platform's variable when set and not empty
// (HOME; USERPROFILE on Windows), else the user database's (the known folder on Windows),
// else the file system's root.
std::filesystem::path home_directory();

// The home directory of the named user; absent when there is no such user (or the platform
// cannot tell).
std::optional<std::filesystem::path> user_home_directory(const std::string& user);

// The locale the user reads messages in ("zh_CN.UTF-8", "en-US"): on POSIX the first set
// and non-empty one of LC_ALL, LC_MESSAGES and LANG, as setlocale reads them; on Windows
// the user's interface language. Absent when none is known.
std::optional<std::string> message_locale();

// Whether this process runs as the system's superuser (root), under which Chromium will
// not start its sandbox; false on Windows.
bool is_superuser();

// The home directory of a user by name; the empty name is the current user.
using HomeLookup = std::function<std::optional<std::filesystem::path>(const std::string& user)>;

// "~" and "~/x" become the current user's home, "~user" and "~user/x" that user's; a name
// the lookup does not know, and text without a leading "~", stay as they are. The home is
// joined as text, so doubled separators remain for the caller's normal form.
std::string expand_tilde(const std::string& text, const HomeLookup& home_of);

}  // namespace os
