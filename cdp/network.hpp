#pragma once

// Pieces of request tracking that need no connection: body decoding and header folding.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "automation/automation.hpp"

namespace cdp::network {

// Standard base64 (padding optional). Nothing for malformed input.
std::optional<std::string> base64_decode(std::string_view text);

// The bytes as UTF-8 text: invalid sequences become U+FFFD, as a browser's decoder does.
std::string to_utf8_text(std::string_view bytes);

// The request's header object as a list, names lower-cased, order kept.
automation::Headers fold_headers(const boost::json::object& headers);

// The body the event carries: the exact bytes of postDataEntries when present, else the
// inline postData; nothing when neither is there.
std::optional<std::string> inline_body(const boost::json::object& request);

}  // namespace cdp::network
