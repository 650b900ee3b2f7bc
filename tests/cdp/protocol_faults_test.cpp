// Protocol faults a real browser will not produce on demand, against a scripted fake
// DevTools endpoint.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/errors.hpp"
#include "cdp/browser.hpp"
#include "cdp/websocket_transport.hpp"
#include "tests/support/fake_devtools_server.hpp"

namespace {

namespace json = boost::json;
using test_support::FakeDevToolsServer;
using Peer = FakeDevToolsServer::Peer;

std::string method_of(const json::object& cmd) {
  const json::value* m = cmd.if_contains("method");
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

// Tabs already open when the client attaches: session "s-N", target "t-N", http://N.test/.
void attach_open_tabs(Peer& p, std::initializer_list<const char*> names) {
  for (const std::string n : names) {
    p.event("Target.attachedToTarget",
            {{"sessionId", "s-" + n},
             {"targetInfo",
              {{"targetId", "t-" + n}, {"type", "page"}, {"url", "http://" + n + ".test/"}}},
             {"waitingForDebugger", false}});
  }
}

std::string outcome_of(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const automation::TimeoutError& e) {
    return std::string("timeout: ") + e.what();
  } catch (const automation::TargetClosedError& e) {
    return std::string("closed: ") + e.what();
  } catch (const automation::ProtocolError& e) {
    return std::string("protocol: ") + e.what();
  } catch (const automation::Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(ProtocolFaults, EachFaultEndsTheCallTheRightWay) {
  struct Case {
    std::string name;
    std::string session;  // "" root, or the fake's page session
    std::function<void(Peer&, const json::object&)> act;
    std::string outcome;  // prefix of outcome_of
  } cases[] = {
      {"garbage is skipped", "",
       [](Peer& p, const json::object& cmd) {
         for (const char* junk : {"not json", "[1,2]", "{\"id\":\"x\"}", "{\"id\":987654}",
                                  "{\"method\":5}", "{\"id\":1.5,\"result\":{}}", "{"}) {
           p.send(junk);
         }
         p.event("Network.requestWillBeSent", {{"request", 7}}, "page-1");  // wrong types
         p.event("Target.attachedToTarget", {{"targetInfo", "?"}});
         p.reply(cmd, json::object{{"fine", true}});
       },
       "ok"},
      {"a 64 MB message", "",
       [](Peer& p, const json::object& cmd) {
         // An event the client reads, so that it is parsed in full.
         p.event("Target.targetInfoChanged",
                 {{"targetInfo",
                   {{"targetId", "target-1"},
                    {"url", "http://a.test/" + std::string(64u << 20, 'x')}}}});
         p.reply(cmd, json::object{});
       },
       "ok"},
      {"error reply", "", [](Peer& p, const json::object& cmd) { p.error(cmd, -32000, "boom"); },
       "protocol: Protocol error (Test.call): boom"},
      {"session gone", "page-1",
       [](Peer& p, const json::object& cmd) {
         p.error(cmd, -32001, "Session with given id not found.");
       },
       "closed: "},
      {"a reply that cannot be read", "",
       [](Peer& p, const json::object& cmd) {
         p.send(R"({"id":)" + json::serialize(cmd.at("id")) + R"(,"result":{"v":tru}})");
       },
       "protocol: Protocol error (Test.call): the reply could not be read"},
      {"no reply", "", [](Peer&, const json::object&) {}, "timeout: Test.call: no reply within"},
      {"socket dropped", "", [](Peer& p, const json::object&) { p.drop(); }, "closed: "},
      {"close frame", "", [](Peer& p, const json::object&) { p.close(); },
       "closed: Target page, context or browser has been closed (the browser closed"},
      {"tab detached", "page-1",
       [](Peer& p, const json::object&) {
         p.event("Target.detachedFromTarget", {{"sessionId", "page-1"}, {"targetId", "target-1"}});
       },
       "closed: "},
      {"tab crashed", "page-1",
       [](Peer& p, const json::object&) { p.event("Inspector.targetCrashed", {}, "page-1"); },
       "closed: Target page, context or browser has been closed (the page crashed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevToolsServer fake(
        [&](Peer& p, const json::object& cmd) {
          if (method_of(cmd) != "Test.call") return false;
          c.act(p, cmd);
          return true;
        },
        /*pages=*/1);
    auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10));
    auto page = browser->page_for_target("target-1");
    ASSERT_NE(page, nullptr);
    const std::string got = outcome_of([&] {
      // Only the silent case meets its deadline; the others must end well before it.
      const auto limit = c.name == "no reply" ? std::chrono::milliseconds(1500)
                                              : std::chrono::milliseconds(120000);
      browser->connection().session(c.session)->call("Test.call", {}, cdp::Clock::now() + limit);
    });
    EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << got;
    if (c.name == "a 64 MB message") {
      EXPECT_EQ(page->url().value_or("").size(),
                std::string("http://a.test/").size() + (64u << 20));
    }
    if (c.outcome == "ok") {
      EXPECT_TRUE(browser->is_connected());
      EXPECT_EQ(outcome_of([&] { page->bring_to_front(); }), "ok");  // still usable
    }
    if (c.name.rfind("tab ", 0) == 0) {
      EXPECT_TRUE(page->is_closed());
      EXPECT_EQ(outcome_of([&] { page->evaluate("() => 1"); }).rfind("closed: ", 0), 0u);
    }
  }
}

// A tab that goes away fails its own calls at once; another tab's calls wait for their
// replies as before.
TEST(ProtocolFaults, AClosingTabFailsOnlyItsOwnCalls) {
  std::optional<json::object> held;  // page-2's call, answered only when asked to
  FakeDevToolsServer fake(
      [&](Peer& p, const json::object& cmd) {
        const std::string method = method_of(cmd);
        if (method == "Test.held") {
          held = cmd;
        } else if (method == "Test.closeMe") {
          p.event("Target.detachedFromTarget", {{"sessionId", "page-1"}, {"targetId", "target-1"}});
        } else if (method == "Test.answer") {
          p.reply(*held, json::object{});
          p.reply(cmd, json::object{});
        } else {
          return false;
        }
        return true;
      },
      /*pages=*/2);
  auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10));
  auto first = browser->page_for_target("target-1");
  auto second = browser->page_for_target("target-2");
  ASSERT_TRUE(first && second);
  bool answered = false;
  second->session()->send("Test.held", {}, [&] { answered = true; });
  const std::string got = outcome_of([&] {
    first->session()->call("Test.closeMe", {}, cdp::Clock::now() + std::chrono::seconds(120));
  });
  EXPECT_EQ(got, "closed: Target page, context or browser has been closed (the page was closed)");
  EXPECT_TRUE(first->is_closed());
  EXPECT_FALSE(answered);
  EXPECT_FALSE(second->is_closed());
  EXPECT_EQ(outcome_of([&] { second->session()->call("Test.answer"); }), "ok");
  EXPECT_TRUE(answered);
}

// A handler that lets go of the last handle on the browser while a call waits: the call
// still gets its reply, and the browser goes once it returned.
TEST(ProtocolFaults, AHandlerDroppingTheBrowserDoesNotEndAWaitingCall) {
  auto request_event = [](const std::string& id) {
    return json::object{{"requestId", id},
                        {"loaderId", "L1"},
                        {"request",
                         {{"url", "http://a.test/api/" + id},
                          {"method", "POST"},
                          {"headers", json::object{}},
                          {"hasPostData", true}}},
                        {"type", "Fetch"},
                        {"frameId", "target-1"}};
  };
  FakeDevToolsServer fake(
      [&](Peer& p, const json::object& cmd) {
        const std::string method = method_of(cmd);
        if (method == "Test.request") {
          p.event("Network.requestWillBeSent", request_event("first"), "page-1");
        } else if (method == "Network.getRequestPostData" || method == "Test.browserCommand") {
          // The handler of this request lets go of the browser before the reply comes.
          p.event("Network.requestWillBeSent", request_event("drop"), "page-1");
          p.reply(cmd, json::object{{"postData", "the body"}});
          return true;
        } else {
          return false;
        }
        p.reply(cmd, json::object{});
        return true;
      },
      /*pages=*/1);
  struct Case {
    std::string name;
    std::function<std::string(automation::Request&, automation::CdpSession&)> call;
  } cases[] = {
      {"a request's body", [](auto& r, auto&) { return r.post_data().value_or("none"); }},
      {"a browser session's command",
       [](auto&, auto& s) {
         return std::string(s.send("Test.browserCommand").at("postData").as_string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10));
    const std::weak_ptr<cdp::CdpBrowser> weak = browser;
    auto session = browser->new_browser_cdp_session();
    auto page = browser->page_for_target("target-1");
    ASSERT_TRUE(page);
    std::shared_ptr<automation::Request> first;
    page->on("request", [&](const std::shared_ptr<automation::Request>& r) {
      if (!first) {
        first = r;
      } else {
        browser.reset();
      }
    });
    page->session()->call("Test.request");
    ASSERT_TRUE(first);
    std::string got;
    EXPECT_EQ(outcome_of([&] { got = c.call(*first, *session); }), "ok");
    EXPECT_EQ(got, "the body");
    EXPECT_FALSE(browser);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(outcome_of([&] { page->evaluate("() => 1"); }).rfind("closed: ", 0), 0u);
  }
}

// goto_ resolves against the navigate's loaderId and the main frame only.
TEST(ProtocolFaults, GotoWaitsForItsOwnDocument) {
  const json::object main_frame{{"id", "target-1"}, {"url", "http://a.test/"}, {"loaderId", "L1"}};
  const json::object replaced{{"id", "target-1"}, {"url", "http://b.test/"}, {"loaderId", "L2"}};
  auto lifecycle = [](const char* frame, const char* loader) {
    return json::object{{"frameId", frame}, {"loaderId", loader}, {"name", "DOMContentLoaded"}};
  };
  struct Case {
    std::string name;
    std::function<void(Peer&, const json::object&)> act;
    std::string outcome;
    std::string url_after;
  } cases[] = {
      {"events before the reply",
       [&](Peer& p, const json::object& cmd) {
         p.event("Page.frameNavigated", {{"frame", main_frame}}, "page-1");
         p.event("Page.lifecycleEvent", lifecycle("target-1", "L1"), "page-1");
         p.reply(cmd, json::object{{"frameId", "target-1"}, {"loaderId", "L1"}});
       },
       "ok", "http://a.test/"},
      {"a child frame's event",
       [&](Peer& p, const json::object& cmd) {
         p.reply(cmd, json::object{{"frameId", "target-1"}, {"loaderId", "L1"}});
         p.event("Page.lifecycleEvent", lifecycle("child", "L1"), "page-1");
       },
       "timeout: Timeout 800ms exceeded: navigating to \"http://a.test/\"", ""},
      {"an older document's event",
       [&](Peer& p, const json::object& cmd) {
         p.reply(cmd, json::object{{"frameId", "target-1"}, {"loaderId", "L2"}});
         p.event("Page.lifecycleEvent", lifecycle("target-1", "L1"), "page-1");
       },
       "timeout: ", ""},
      {"replaced by a later document",
       [&](Peer& p, const json::object& cmd) {
         p.reply(cmd, json::object{{"frameId", "target-1"}, {"loaderId", "L1"}});
         p.event("Page.frameNavigated", {{"frame", main_frame}}, "page-1");
         p.event("Page.frameNavigated", {{"frame", replaced}}, "page-1");
         p.event("Page.lifecycleEvent", lifecycle("target-1", "L2"), "page-1");
       },
       "ok", "http://b.test/"},
      {"error text",
       [&](Peer& p, const json::object& cmd) {
         p.reply(cmd, json::object{{"frameId", "target-1"},
                                   {"loaderId", "L1"},
                                   {"errorText", "net::ERR_NAME_NOT_RESOLVED"}});
       },
       "error: net::ERR_NAME_NOT_RESOLVED at http://a.test/", ""},
      {"download",
       [&](Peer& p, const json::object& cmd) {
         p.reply(cmd,
                 json::object{{"frameId", "target-1"}, {"loaderId", "L1"}, {"isDownload", true}});
       },
       "error: Download is starting", ""},
      {"tab closed meanwhile",
       [&](Peer& p, const json::object& cmd) {
         p.reply(cmd, json::object{{"frameId", "target-1"}, {"loaderId", "L1"}});
         p.event("Target.detachedFromTarget", {{"sessionId", "page-1"}});
       },
       "closed: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevToolsServer fake(
        [&](Peer& p, const json::object& cmd) {
          if (method_of(cmd) != "Page.navigate") return false;
          c.act(p, cmd);
          return true;
        },
        /*pages=*/1);
    auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10));
    auto page = browser->page_for_target("target-1");
    ASSERT_NE(page, nullptr);
    const std::string got = outcome_of([&] { page->goto_("http://a.test/", {.timeout = 800}); });
    EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << got;
    if (!c.url_after.empty()) {
      EXPECT_EQ(page->url(), c.url_after);
    }
  }
}

// Only real tabs are pages; every other target is resumed (when paused) and let go.
TEST(ProtocolFaults, TargetsThatAreNotTabsAreReleased) {
  struct Target {
    std::string session, type, url;
  };
  const std::vector<Target> targets = {
      {"s-page", "page", "http://a.test/"},
      {"s-devtools", "page", "devtools://devtools/bundled/devtools_app.html"},
      {"s-extension", "page", "chrome-extension://abc/options.html"},
      {"s-worker", "service_worker", "http://a.test/sw.js"},
      {"s-ui", "browser_ui", "chrome://omnibox-popup.top-chrome/"},
      {"s-other", "other", ""},
  };
  FakeDevToolsServer fake([&](Peer& p, const json::object& cmd) {
    if (method_of(cmd) == "Target.setAutoAttach" && !cmd.contains("sessionId")) {
      for (const auto& t : targets) {
        p.event(
            "Target.attachedToTarget",
            {{"sessionId", t.session},
             {"targetInfo", {{"targetId", "id-" + t.session}, {"type", t.type}, {"url", t.url}}},
             {"waitingForDebugger", true}});
      }
    }
    return false;
  });
  auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10));
  auto pages = browser->contexts().at(0)->pages();
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ(pages->at(0)->url(), "http://a.test/");
  // Let the releases reach the fake: each detach goes once its resume was answered.
  browser->connection().root()->call("Test.sync", {});
  browser->connection().root()->call("Test.sync", {});

  std::map<std::string, std::vector<std::string>> by_session;  // what each target was sent
  for (const auto& cmd : fake.commands()) {
    if (method_of(cmd) == "Target.detachFromTarget") {
      by_session[std::string(cmd.at("params").at("sessionId").as_string())].push_back("detach");
    } else if (const json::value* s = cmd.if_contains("sessionId")) {
      by_session[std::string(s->as_string())].push_back(method_of(cmd));
    }
  }
  // The tab is set up before it is resumed, in this order.
  EXPECT_EQ(
      by_session["s-page"],
      (std::vector<std::string>{"Network.enable", "Page.enable", "Page.setLifecycleEventsEnabled",
                                "Target.setAutoAttach", "Runtime.runIfWaitingForDebugger"}));
  for (const auto& t : targets) {
    if (t.session == "s-page") continue;
    SCOPED_TRACE(t.session);
    EXPECT_EQ(by_session[t.session],
              (std::vector<std::string>{"Runtime.runIfWaitingForDebugger", "detach"}));
  }
}

// A target that attaches while the client closes is still resumed before the socket goes.
TEST(ProtocolFaults, CloseResumesATargetThatAttachesMeanwhile) {
  FakeDevToolsServer fake([](Peer& p, const json::object& cmd) {
    const json::value* params = cmd.if_contains("params");
    const bool stop = method_of(cmd) == "Target.setAutoAttach" && !cmd.contains("sessionId") &&
                      params && params->as_object().at("waitForDebuggerOnStart") == false;
    if (stop) {
      p.event("Target.attachedToTarget",
              {{"sessionId", "s-late"},
               {"targetInfo", {{"targetId", "late"}, {"type", "page"}, {"url", ""}}},
               {"waitingForDebugger", true}});
    }
    return false;
  });
  auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10));
  browser->close();
  EXPECT_FALSE(browser->is_connected());
  bool resumed = false;
  for (const auto& cmd : fake.commands()) {
    const json::value* s = cmd.if_contains("sessionId");
    resumed |= s && *s == "s-late" && method_of(cmd) == "Runtime.runIfWaitingForDebugger";
  }
  EXPECT_TRUE(resumed);
}

TEST(ProtocolFaults, TheConnectSequenceFailsWithAClearError) {
  struct Case {
    std::string name;
    std::function<bool(Peer&, const json::object&)> script;
    std::string expected;
  } cases[] = {
      {"auto-attach refused",
       [](Peer& p, const json::object& cmd) {
         if (method_of(cmd) != "Target.setAutoAttach") return false;
         p.error(cmd, -32602, "Only flatten protocol is supported");
         return true;
       },
       "handshake with ws://127.0.0.1:"},
      {"never answers", [](Peer&, const json::object&) { return true; }, "no reply within"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevToolsServer fake(c.script);
    const std::string got = outcome_of(
        [&] { cdp::CdpBrowser::connect(fake.http_url(), std::chrono::milliseconds(1500)); });
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

TEST(ProtocolFaults, AMessageOverTheLimitEndsTheConnectionWithAReason) {
  FakeDevToolsServer fake([](Peer& p, const json::object& cmd) {
    if (method_of(cmd) == "Test.big") p.send(std::string(2u << 20, ' ') + "{}");
    return true;
  });
  cdp::WebSocketTransport transport(1u << 20);
  const auto deadline = cdp::Clock::now() + std::chrono::seconds(10);
  transport.connect("127.0.0.1", std::to_string(fake.port()), "/devtools/browser/fake", deadline);
  ASSERT_TRUE(transport.send(R"({"id":1,"method":"Test.big"})", deadline));
  while (transport.is_open() && cdp::Clock::now() < deadline) transport.receive(deadline);
  EXPECT_FALSE(transport.is_open());
  EXPECT_EQ(transport.close_reason(), "the browser sent a message larger than 1 MiB");
}

// A browser that shuts down reports its tabs gone, then drops the socket some time later.
// When that comes in the middle of reading the storage state, the tabs that read as closed
// are no reason to hand back a smaller state: the read fails.
TEST(ProtocolFaults, ABrowserShuttingDownMidReadFailsTheStorageState) {
  std::atomic<bool> shutting_down{false};
  FakeDevToolsServer fake([&](Peer& p, const json::object& cmd) {
    const std::string method = method_of(cmd);
    if (method == "Target.setAutoAttach" && !cmd.contains("sessionId")) {
      attach_open_tabs(p, {"a", "b"});
      return false;
    }
    if (shutting_down) {
      p.drop();  // nothing is answered any more
      return true;
    }
    if (method == "Page.createIsolatedWorld") {
      p.reply(cmd, json::object{{"executionContextId", 7}});
      return true;
    }
    if (method != "Runtime.evaluate") return false;
    shutting_down = true;
    p.event("Target.detachedFromTarget", {{"sessionId", "s-b"}, {"targetId", "t-b"}});
    json::object value{{"origin", "http://a.test"},
                       {"items", json::array{json::object{{"name", "k"}, {"value", "v"}}}}};
    p.reply(cmd, json::object{{"result", {{"type", "object"}, {"value", std::move(value)}}}});
    return true;
  });
  auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10));
  auto context = browser->contexts().at(0);
  ASSERT_EQ(context->pages()->size(), 2u);
  const std::string got = outcome_of([&] { context->storage_state(); });
  EXPECT_EQ(got.rfind("closed: ", 0), 0u) << got;
}

// Tabs that do not answer come before the tab whose origin the caller needs (a watch's
// product tab is the newest): the time they take is not taken from the needed read.
TEST(ProtocolFaults, TabsThatDoNotAnswerTakeNoTimeFromTheNeededRead) {
  FakeDevToolsServer fake([&](Peer& p, const json::object& cmd) {
    const std::string method = method_of(cmd);
    if (method == "Target.setAutoAttach" && !cmd.contains("sessionId")) {
      attach_open_tabs(p, {"a", "b", "c"});
      return false;
    }
    if (method != "Page.createIsolatedWorld" && method != "Runtime.evaluate") return false;
    const std::string session(cmd.at("sessionId").as_string());
    if (session != "s-c") return true;  // busy: never answers
    if (method == "Page.createIsolatedWorld") {
      p.reply(cmd, json::object{{"executionContextId", 7}});
      return true;
    }
    json::object value{{"origin", "http://c.test"},
                       {"items", json::array{json::object{{"name", "k"}, {"value", "v"}}}}};
    p.reply(cmd, json::object{{"result", {{"type", "object"}, {"value", std::move(value)}}}});
    return true;
  });
  auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10));
  auto context = browser->contexts().at(0);
  auto pages = *context->pages();
  ASSERT_EQ(pages.size(), 3u);
  std::vector<std::string> left_out;
  json::value state;
  const std::string got = outcome_of([&] {
    state = context->storage_state(
        {.needed_page = pages[2],
         .timeout = 1000,
         .on_origin_left_out = [&](const std::string& origin) { left_out.push_back(origin); }});
  });
  ASSERT_EQ(got, "ok");
  EXPECT_EQ(json::serialize(state.at("origins")),
            R"([{"origin":"http://c.test","localStorage":[{"name":"k","value":"v"}]}])");
  EXPECT_EQ(left_out, (std::vector<std::string>{"http://a.test", "http://b.test"}));
}

}  // namespace
