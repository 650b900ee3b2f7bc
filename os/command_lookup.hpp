#pragma once

// Finding a command the way the platform's shell would: the search path, executable files,
// and the normal form of a path named by the user.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Reads an environment variable (the caller's seam); absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Where commands are looked for, read from the environment once.
struct CommandSearch {
  // PATH's directories in order (the system's default path when PATH is unset). Empty and
  // relative entries are left out, so the working directory never supplies a command.
  std::vector<std::filesystem::path> dirs;
  // Extensions tried after the name as given (Windows' PATHEXT); empty on POSIX.
  std::vector<std::string> extensions;
};

CommandSearch command_search(const EnvLookup& env);

// The first executable file that `name` denotes in the search's directories, in order.
std::optional<std::filesystem::path> find_command(const CommandSearch& search,
                                                  const std::string& name);

// A regular file that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// A user-named path as the tool reports it: repeated separators and "." components dropped,
// no trailing separator. ".." stays: folding it away without looking at the disk could name
// a different file than the one checked.
std::string normal_path_text(const std::string& text);

}  // namespace os
