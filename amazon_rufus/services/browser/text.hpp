#pragma once

// Unicode-aware text helpers (os/text.hpp): white space is Unicode white space, case mapping
// is full Unicode case mapping. Invalid UTF-8 is carried through as U+FFFD.

#include <string>
#include <string_view>

#include "os/text.hpp"

namespace amazon_rufus::services::text {

using os::text::to_lower;
using os::text::to_upper;
using os::text::trim;

inline std::string trim_upper(std::string_view s) { return to_upper(trim(s)); }
inline std::string trim_lower(std::string_view s) { return to_lower(trim(s)); }

}  // namespace amazon_rufus::services::text
