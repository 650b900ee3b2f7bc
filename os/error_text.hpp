#pragma once

// The reasons of operating-system errors as the user reads them.

#include <string>
#include <system_error>

namespace os {

// The error in the portable (generic, errno) category where the system's own code has a
// counterpart there that the tool words itself (no such file, access denied, disk full,
// ...), so that one table of reasons serves every platform; any other error unchanged.
std::error_code portable_error(const std::error_code& code);

// The system's own text of an error, in UTF-8, without a trailing line break or period
// (on Windows from FormatMessageW, in the user's language).
std::string error_text(const std::error_code& code);

}  // namespace os
