#pragma once

// Unicode-aware text helpers (ICU): white space is Unicode white space, case mapping is
// full Unicode case mapping. Invalid UTF-8 is carried through as U+FFFD.

#include <string>
#include <string_view>

namespace amazon_rufus::services::text {

std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

inline std::string trim_upper(std::string_view s) { return to_upper(trim(s)); }
inline std::string trim_lower(std::string_view s) { return to_lower(trim(s)); }

}  // namespace amazon_rufus::services::text
