#pragma once

// Pieces of request tracking that need no connection: body decoding and header folding.

#include <boost/json/object.hpp>
#include <cstdint>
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

// What a Network.requestWillBeSent message says about its request, read from its text
// without building a document (a busy page sends thousands).
struct RequestEvent {
  std::string session_id;
  std::string request_id;
  std::string url;
  std::string url_fragment;
  std::string method;
  automation::Headers headers;  // as fold_headers gives them
  bool has_post_data = false;
  std::optional<std::string> post_data;
};

enum class ReadResult {
  ok,
  malformed,  // not JSON
  unusual,    // a shape left to the general parser: a reply id, post data entries, a
              // repeated key or header, a value of an unexpected type where one is read
};

// Reads a whole message (`{"method":"Network.requestWillBeSent",...}`).
ReadResult read_request_event(std::string_view message, RequestEvent& out);

}  // namespace cdp::network
