#pragma once

// Pieces of request tracking that need no connection: body decoding and header folding.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automation/automation.hpp"
#include "cdp/read_result.hpp"

namespace cdp::network {

// The fast readers' answers. For an event, malformed is "not JSON", and unusual a shape left
// to the general parser: a reply id, post data entries, a repeated key or header, a value
// of an unexpected type where one is read.
using cdp::ReadResult;

// Standard base64 (padding optional). Nothing for malformed input.
std::optional<std::string> base64_decode(std::string_view text);

// The bytes as UTF-8 text: invalid sequences become U+FFFD, as a browser's decoder does.
std::string to_utf8_text(std::string_view bytes);

// A Network.getRequestPostData reply, read from its text without building a document: the
// body as text (decoded when it came as base64). unusual for an error reply (the general
// parser reads its error), malformed for any other message it cannot use.
ReadResult read_post_data_reply(std::string_view message, std::string& body);
// The same, nothing for any message that gives no body.
std::optional<std::string> read_post_data_reply(std::string_view message);

// The request's header object as a list, names lower-cased, order kept.
automation::Headers fold_headers(const boost::json::object& headers);

// The body the event carries: the exact bytes of postDataEntries when present, else the
// inline postData; nothing when neither is there.
std::optional<std::string> inline_body(const boost::json::object& request);

// What a Network.requestWillBeSent message says about its request. Both readers give it:
// the general one from the parsed message, the fast one from its text.
struct RequestEvent {
  std::string session_id;
  std::string request_id;
  std::string url;
  std::string url_fragment;
  std::string method;
  automation::Headers headers;  // as fold_headers gives them
  bool has_post_data = false;
  std::optional<std::string> post_data;  // as inline_body gives it

  bool operator==(const RequestEvent&) const = default;
};

// The general reader: the event's params, seen on `session_id`.
RequestEvent request_event_of(std::string session_id, const boost::json::object& params);

// The general reader on a whole message: nothing when it is not JSON, not an object, or
// a reply (it has an id). The reference the fast reader must agree with.
std::optional<RequestEvent> parse_request_event(std::string_view message);

// The fast reader: a whole message (`{"method":"Network.requestWillBeSent",...}`) read
// from its text without building a document (a busy page sends thousands). When it says
// ok, `out` equals what parse_request_event gives.
ReadResult read_request_event(std::string_view message, RequestEvent& out);

// The fast reader's first half, for the many requests nobody looks into: the session, the
// request id, the URL and has_post_data, with the method, the headers and the body checked
// but left empty. When it says ok, read_request_event on the same text says ok and gives the
// same for those fields; anything else is "unusual", for read_request_event to decide.
ReadResult read_request_event_head(std::string_view message, RequestEvent& out);

}  // namespace cdp::network
