// Feeds one message, as the browser could send it, through the fast request-event reader and
// through the general parser the connection uses for everything else, and checks that they
// agree: what the fast reader takes is what the general path would have delivered, and what
// it calls malformed the general parser refuses too. The head reader must agree with the
// fast reader on what it takes.
//
// Input: the message text. Only what the connection offers the fast reader counts (text
// starting {"method":"Network.requestWillBeSent"), the rest returns at once.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/network.hpp"

namespace {
namespace json = boost::json;

[[noreturn]] void fault(const char* what, std::string_view message) {
  std::fprintf(stderr, "fuzz fault: %s\nmessage: %.*s\n", what, static_cast<int>(message.size()),
               message.data());
  std::abort();
}

std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kRequestWillBeSent = "Network.requestWillBeSent";
  constexpr std::string_view kOffered = R"({"method":"Network.requestWillBeSent")";
  if (message.substr(0, kOffered.size()) != kOffered) return 0;

  cdp::network::RequestEvent event;
  const cdp::network::ReadResult fast = cdp::network::read_request_event(message, event);

  // The head reader (most requests are read no further) takes a part of what the fast
  // reader takes, the same.
  cdp::network::RequestEvent part;
  if (cdp::network::read_request_event_head(message, part) == cdp::network::ReadResult::ok) {
    if (fast != cdp::network::ReadResult::ok) fault("the head reader took more", message);
    if (part.session_id != event.session_id || part.request_id != event.request_id ||
        part.url != event.url || part.url_fragment != event.url_fragment ||
        part.has_post_data != event.has_post_data) {
      fault("the head differs", message);
    }
    if (!part.method.empty() || !part.headers.empty() || part.post_data) {
      fault("the head reader copied the rest", message);
    }
  }

  boost::system::error_code ec;
  const json::value document = json::parse(message, ec);
  if (fast == cdp::network::ReadResult::malformed) {
    if (!ec) fault("the fast reader called malformed what the general parser reads", message);
    return 0;
  }
  if (fast != cdp::network::ReadResult::ok) return 0;  // left to the general path
  if (ec) fault("the fast reader took what the general parser refuses", message);
  // The general path routes by the parsed name: it must be this event's.
  if (!document.is_object() || str(document.as_object(), "method") != kRequestWillBeSent) {
    fault("the general path reads another event", message);
  }
  const std::optional<cdp::network::RequestEvent> general =
      cdp::network::parse_request_event(message);
  if (!general) fault("the fast reader took what the general reader drops", message);
  if (event.session_id != general->session_id) fault("the session differs", message);
  if (event.request_id != general->request_id) fault("the request id differs", message);
  if (event.url != general->url || event.url_fragment != general->url_fragment) {
    fault("the URL differs", message);
  }
  if (event.method != general->method) fault("the method differs", message);
  if (event.headers != general->headers) fault("the headers differ", message);
  if (event.has_post_data != general->has_post_data || event.post_data != general->post_data) {
    fault("the body differs", message);
  }
  if (!(event == *general)) fault("the events differ", message);
  return 0;
}
