#pragma once

// A fresh temporary directory that only its owner can enter.

#include <filesystem>
#include <string>

namespace os {

// Creates a new directory "<prefix>XXXXXX" (unique letters) in the system's temporary
// directory, accessible to the current user only, and returns its path. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path make_private_temp_directory(const std::string& prefix);

}  // namespace os
