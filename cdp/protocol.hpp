#pragma once

// The protocol methods and events this client uses, written by hand, and builders for the
// few parameter objects used in more than one place.

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cdp::protocol {

// Defensive reads of a message's fields: a missing field, or one of another type, reads as
// empty (text), an empty object, or false.
inline std::string str(const boost::json::object& o, std::string_view key) {
  if (const boost::json::value* v = o.if_contains(key); v && v->is_string()) {
    return std::string(v->as_string());
  }
  return {};
}

inline const boost::json::object& obj(const boost::json::object& o, std::string_view key) {
  static const boost::json::object kEmpty;
  if (const boost::json::value* v = o.if_contains(key); v && v->is_object()) {
    return v->as_object();
  }
  return kEmpty;
}

inline bool flag(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// Commands.
inline constexpr std::string_view kSetDiscoverTargets = "Target.setDiscoverTargets";
inline constexpr std::string_view kSetAutoAttach = "Target.setAutoAttach";
inline constexpr std::string_view kCreateBrowserContext = "Target.createBrowserContext";
inline constexpr std::string_view kCreateTarget = "Target.createTarget";
inline constexpr std::string_view kCloseTarget = "Target.closeTarget";
inline constexpr std::string_view kDetachFromTarget = "Target.detachFromTarget";
inline constexpr std::string_view kAttachToBrowserTarget = "Target.attachToBrowserTarget";
inline constexpr std::string_view kGetTargets = "Target.getTargets";
inline constexpr std::string_view kRunIfWaitingForDebugger = "Runtime.runIfWaitingForDebugger";
inline constexpr std::string_view kEvaluate = "Runtime.evaluate";
inline constexpr std::string_view kNetworkEnable = "Network.enable";
inline constexpr std::string_view kGetRequestPostData = "Network.getRequestPostData";
inline constexpr std::string_view kPageEnable = "Page.enable";
inline constexpr std::string_view kSetLifecycleEventsEnabled = "Page.setLifecycleEventsEnabled";
inline constexpr std::string_view kNavigate = "Page.navigate";
inline constexpr std::string_view kBringToFront = "Page.bringToFront";
inline constexpr std::string_view kCreateIsolatedWorld = "Page.createIsolatedWorld";
inline constexpr std::string_view kHandleJavaScriptDialog = "Page.handleJavaScriptDialog";
inline constexpr std::string_view kGetCookies = "Storage.getCookies";

// Events.
inline constexpr std::string_view kAttachedToTarget = "Target.attachedToTarget";
inline constexpr std::string_view kDetachedFromTarget = "Target.detachedFromTarget";
inline constexpr std::string_view kTargetInfoChanged = "Target.targetInfoChanged";
inline constexpr std::string_view kTargetDestroyed = "Target.targetDestroyed";
inline constexpr std::string_view kTargetCrashed = "Target.targetCrashed";
inline constexpr std::string_view kInspectorDetached = "Inspector.detached";
inline constexpr std::string_view kInspectorTargetCrashed = "Inspector.targetCrashed";
inline constexpr std::string_view kRequestWillBeSent = "Network.requestWillBeSent";
inline constexpr std::string_view kLifecycleEvent = "Page.lifecycleEvent";
inline constexpr std::string_view kFrameNavigated = "Page.frameNavigated";
inline constexpr std::string_view kNavigatedWithinDocument = "Page.navigatedWithinDocument";
inline constexpr std::string_view kJavascriptDialogOpening = "Page.javascriptDialogOpening";

// Request bodies up to 1 MiB come with the event. The browser keeps larger ones, up to its
// buffer sizes (20 MB by default), for Network.getRequestPostData, whose one reply must fit
// in a message: a body's text grows at most threefold there (escaped non-ASCII text;
// binary bodies come as base64), only control characters grow it more.
inline boost::json::object network_enable_params(std::size_t max_message) {
  const auto kept = static_cast<std::int64_t>(max_message / 3);
  return {{"maxPostDataSize", std::int64_t{1} << 20},
          {"maxResourceBufferSize", kept},
          {"maxTotalBufferSize", static_cast<std::int64_t>(max_message / 2)}};
}

// Targets arrive paused so that nothing they do is missed before they are set up.
inline boost::json::object auto_attach_params() {
  return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

}  // namespace cdp::protocol
