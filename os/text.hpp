#pragma once

// Unicode-aware text helpers: white space is Unicode white space, case mapping is full
// Unicode case mapping of the root locale. Invalid UTF-8 is carried through as U+FFFD.
// ICU on POSIX; the system's own NLS functions on Windows.

#include <string>
#include <string_view>

namespace os::text {

std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace os::text
