// Feeds one message, as the browser could send it, through the fast request-event reader and
// through the general parser the connection uses for everything else, and checks that they
// agree: what the fast reader takes is what the general path would have delivered, and what
// it calls malformed the general parser refuses too.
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

#include "automation/errors.hpp"
#include "cdp/browser.hpp"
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
  constexpr std::string_view kOffered = R"({"method":"Network.requestWillBeSent")";
  if (message.substr(0, kOffered.size()) != kOffered) return 0;

  cdp::network::RequestEvent event;
  const cdp::network::ReadResult fast = cdp::network::read_request_event(message, event);

  boost::system::error_code ec;
  const json::value document = json::parse(message, ec);
  if (fast == cdp::network::ReadResult::malformed) {
    if (!ec) fault("the fast reader called malformed what the general parser reads", message);
    return 0;
  }
  if (fast != cdp::network::ReadResult::ok) return 0;  // left to the general path
  if (ec) fault("the fast reader took what the general parser refuses", message);
  if (!document.is_object()) fault("the fast reader took a message that is no object", message);
  const json::object& o = document.as_object();
  if (o.contains("id")) fault("the fast reader took a reply for an event", message);
  if (str(o, "method") != "Network.requestWillBeSent") {
    fault("the general path reads another method", message);
  }
  static const json::object kEmpty;
  const json::value* params = o.if_contains("params");
  const cdp::CdpRequest general(
      {}, cdp::network::request_event_of(
              str(o, "sessionId"), params && params->is_object() ? params->as_object() : kEmpty));
  const std::string session = event.session_id;
  const cdp::CdpRequest quick({}, std::move(event));
  if (session != str(o, "sessionId")) fault("the session differs", message);
  if (quick.url() != general.url()) fault("the URL differs", message);
  if (quick.method() != general.method()) fault("the method differs", message);
  if (quick.headers() != general.headers()) fault("the headers differ", message);
  if (quick.request_id() != general.request_id()) fault("the request id differs", message);
  if (quick.post_source() != general.post_source()) fault("the body's source differs", message);
  // A body the event does not carry is asked of the browser, which is not there: both throw
  // (the event said hasPostData) or both have none.
  const auto body = [](const cdp::CdpRequest& r) -> std::optional<std::optional<std::string>> {
    try {
      return r.post_data();
    } catch (const automation::TargetClosedError&) {
      return std::nullopt;
    }
  };
  if (body(quick) != body(general)) fault("the body differs", message);
  return 0;
}
