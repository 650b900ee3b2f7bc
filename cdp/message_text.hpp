#pragma once

// Reading a protocol message's text before (or instead of) parsing it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cdp {

// The message with each \u escape of a lone UTF-16 surrogate replaced by the surrogate's
// three-byte form (as UTF-8 would write it if it could); nothing when there is none.
std::optional<std::string> lone_surrogates_as_wtf8(std::string_view text);

// The id of a reply, read from its start (the browser writes it first); nothing for any
// message that does not start with one.
std::optional<std::int64_t> leading_id(std::string_view text);

}  // namespace cdp
