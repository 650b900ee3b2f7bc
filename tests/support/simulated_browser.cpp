#include "tests/support/simulated_browser.hpp"

#include <memory>
#include <vector>

namespace test_support {
namespace {
namespace json = boost::json;

std::string str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Tab {
  std::string target, session;
};

struct State {
  SimulatedBrowserOptions options;
  std::vector<Tab> tabs{{"T0", "S0"}};
  std::set<std::string> stalled;  // sessions ("" is the browser's own)
  int loaders = 0;
  int worlds = 0;
};

void attached(FakeDevToolsServer::Peer& peer, const Tab& t, bool waiting) {
  peer.event(
      "Target.attachedToTarget",
      {{"sessionId", t.session},
       {"targetInfo",
        {{"targetId", t.target}, {"type", "page"}, {"url", "about:blank"}, {"attached", true}}},
       {"waitingForDebugger", waiting}});
}

bool root(State& s, FakeDevToolsServer::Peer& peer, const json::object& cmd,
          const std::string& method, const json::object& params) {
  if (method == "Target.setAutoAttach") {
    for (const auto& t : s.tabs) attached(peer, t, false);
    peer.reply(cmd, json::object{});
  } else if (method == "Target.createTarget") {
    const std::string n = std::to_string(s.tabs.size());
    s.tabs.push_back({"T" + n, "S" + n});
    attached(peer, s.tabs.back(), true);
    peer.reply(cmd, json::object{{"targetId", s.tabs.back().target}});
  } else if (method == "Target.closeTarget") {
    for (const auto& t : s.tabs) {
      if (t.target != str(params, "targetId")) continue;
      peer.event("Inspector.detached", {{"reason", "Render process gone."}}, t.session);
      peer.event("Target.detachedFromTarget", {{"sessionId", t.session}, {"targetId", t.target}});
    }
    peer.reply(cmd, json::object{{"success", true}});
  } else if (method == "Storage.getCookies") {
    json::array cookies;
    for (int i = 0; i < s.options.cookies; ++i) {
      cookies.push_back({{"name", "c" + std::to_string(i)},
                         {"value", "v" + std::to_string(i)},
                         {"domain", "127.0.0.1"},
                         {"path", "/"},
                         {"expires", -1},
                         {"httpOnly", false},
                         {"secure", false},
                         {"session", true}});
    }
    peer.reply(cmd, json::object{{"cookies", std::move(cookies)}});
  } else {
    return false;  // the server's default answer
  }
  return true;
}

bool tab(State& s, FakeDevToolsServer::Peer& peer, const json::object& cmd,
         const std::string& session, const std::string& method, const json::object& params) {
  std::string target;
  for (const auto& t : s.tabs) {
    if (t.session == session) target = t.target;
  }
  if (target.empty()) return false;
  if (method == "Page.navigate") {
    const std::string loader = "L" + std::to_string(++s.loaders);
    peer.reply(cmd, json::object{{"frameId", target}, {"loaderId", loader}});
    peer.event("Page.frameNavigated",
               {{"frame", {{"id", target}, {"loaderId", loader}, {"url", str(params, "url")}}}},
               session);
    for (const char* name : {"DOMContentLoaded", "load"}) {
      peer.event("Page.lifecycleEvent",
                 {{"frameId", target}, {"loaderId", loader}, {"name", name}, {"timestamp", 1.0}},
                 session);
    }
  } else if (method == "Page.createIsolatedWorld") {
    peer.reply(cmd, json::object{{"executionContextId", 100 + ++s.worlds}});
  } else if (method == "Runtime.evaluate") {
    peer.reply(cmd,
               json::object{{"result", {{"type", "string"}, {"value", s.options.evaluate_value}}}});
  } else {
    return false;
  }
  return true;
}

}  // namespace

FakeDevToolsServer::Script simulated_browser(SimulatedBrowserOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  return [state](FakeDevToolsServer::Peer& peer, const json::object& cmd) {
    static const json::object kEmpty;
    const std::string method = str(cmd, "method");
    const std::string session = str(cmd, "sessionId");
    const json::value* pv = cmd.if_contains("params");
    const json::object& params = pv && pv->is_object() ? pv->as_object() : kEmpty;
    if (state->stalled.count(session)) return true;
    if (state->options.stall_on.count(method)) {
      state->stalled.insert(session);
      return true;
    }
    return session.empty() ? root(*state, peer, cmd, method, params)
                           : tab(*state, peer, cmd, session, method, params);
  };
}

}  // namespace test_support
