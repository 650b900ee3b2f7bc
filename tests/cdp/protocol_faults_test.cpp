// Protocol faults a real browser will not produce on demand, against a scripted fake
// DevTools endpoint.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "automation/errors.hpp"
#include "cdp/browser.hpp"
#include "cdp/transport.hpp"
#include "tests/support/fake_devtools_server.hpp"

namespace {

namespace json = boost::json;
using test_support::FakeDevToolsServer;
using Peer = FakeDevToolsServer::Peer;

std::string method_of(const json::object& cmd) {
  const json::value* m = cmd.if_contains("method");
  return m && m->is_string() ? std::string(m->as_string()) : "";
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
         p.event("Test.big", {{"blob", std::string(64u << 20, 'x')}});
         p.reply(cmd, json::object{});
       },
       "ok"},
      {"error reply", "",
       [](Peer& p, const json::object& cmd) { p.error(cmd, -32000, "boom"); },
       "protocol: Protocol error (Test.call): boom"},
      {"session gone", "page-1",
       [](Peer& p, const json::object& cmd) {
         p.error(cmd, -32001, "Session with given id not found.");
       },
       "closed: "},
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
      browser->connection().call(c.session, "Test.call", {},
                                 cdp::Clock::now() + std::chrono::milliseconds(1500));
    });
    EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << got;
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
  cdp::Transport transport(1u << 20);
  const auto deadline = cdp::Clock::now() + std::chrono::seconds(10);
  transport.connect("127.0.0.1", std::to_string(fake.port()), "/devtools/browser/fake", deadline);
  ASSERT_TRUE(transport.send(R"({"id":1,"method":"Test.big"})", deadline));
  while (transport.is_open() && cdp::Clock::now() < deadline) transport.receive(deadline);
  EXPECT_FALSE(transport.is_open());
  EXPECT_EQ(transport.close_reason(), "the browser sent a message larger than 1 MiB");
}

}  // namespace
