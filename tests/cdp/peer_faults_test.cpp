// The CDP client against scripted browser messages (no socket, no browser): what a
// misbehaving or vanishing browser sends must end calls cleanly.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/errors.hpp"
#include "cdp/browser.hpp"
#include "cdp/endpoint.hpp"
#include "tests/support/peer_transport.hpp"
#include "tests/support/script_peer.hpp"

namespace {
namespace json = boost::json;
using test_support::ScriptPeer;

std::string reply(json::object result = {}) {
  return json::serialize(json::object{{"id", 0}, {"result", std::move(result)}});
}
std::string event(const std::string& method, json::object params, const std::string& session = "") {
  json::object m{{"method", method}, {"params", std::move(params)}};
  if (!session.empty()) m["sessionId"] = session;
  return json::serialize(m);
}
std::string attached(const std::string& session, const std::string& target) {
  return event("Target.attachedToTarget",
               {{"sessionId", session},
                {"targetInfo", {{"targetId", target}, {"type", "page"}, {"url", "about:blank"}}},
                {"waitingForDebugger", false}});
}

// A browser with one page (session S1, target T1), set up and answered.
struct OnePage {
  std::shared_ptr<ScriptPeer> peer = std::make_shared<ScriptPeer>();
  std::shared_ptr<cdp::CdpBrowser> browser;
  std::shared_ptr<cdp::CdpPage> page;

  explicit OnePage(const std::vector<std::string>& then) {
    peer->add(reply());  // setDiscoverTargets
    peer->add(attached("S1", "T1"));
    peer->add(reply());                              // setAutoAttach
    for (int i = 0; i < 5; ++i) peer->add(reply());  // the page's set-up commands
    for (const auto& m : then) peer->add(m);
    browser = cdp::CdpBrowser::attach(
        std::make_unique<cdp::Connection>(std::make_unique<test_support::PeerTransport>(peer)),
        cdp::Clock::now() + std::chrono::seconds(30));
    page = browser->page_for_target("T1");
  }
};

TEST(PeerFaults, TabClosedWhileACallWaitsFailsItAsClosed) {
  // Both ways Chromium reports a closed tab: on the page's session, then on the root.
  const std::string detached_here =
      event("Inspector.detached", {{"reason", "Render process gone."}}, "S1");
  const std::string detached_root =
      event("Target.detachedFromTarget", {{"sessionId", "S1"}, {"targetId", "T1"}});
  for (const auto& closing : {detached_here, detached_root}) {
    OnePage b({reply({{"frameId", "T1"}, {"loaderId", "L1"}}), closing, reply()});
    ASSERT_TRUE(b.page);
    EXPECT_THROW(b.page->goto_("http://127.0.0.1:1/", {.timeout = 30000}),
                 automation::TargetClosedError);
    EXPECT_TRUE(b.page->is_closed());
    EXPECT_TRUE(b.browser->contexts().at(0)->pages()->empty());
    EXPECT_THROW(b.page->evaluate("() => 1"), automation::TargetClosedError);
  }
}

// Closed while its navigation waits, a tab of a newer Chromium (158) first answers the
// navigation as aborted, then tells of its end: the navigation fails as closed.
TEST(PeerFaults, ANavigationAbortedByTheTabsCloseFailsAsClosed) {
  OnePage b({reply({{"result", {{"type", "number"}, {"value", 0}}}}),  // the tab answers
             reply({{"frameId", "T1"}, {"loaderId", "L1"}, {"errorText", "net::ERR_ABORTED"}}),
             event("Target.detachedFromTarget", {{"sessionId", "S1"}, {"targetId", "T1"}}),
             reply()});
  ASSERT_TRUE(b.page);
  EXPECT_THROW(b.page->goto_("http://127.0.0.1:1/", {.timeout = 30000}),
               automation::TargetClosedError);
  EXPECT_TRUE(b.page->is_closed());
}

TEST(PeerFaults, ConnectionDropFailsThePendingCallAndClosesEveryPage) {
  OnePage b({});  // nothing answers the evaluate: the script ends, the socket drops
  ASSERT_TRUE(b.page);
  EXPECT_THROW(b.page->evaluate("() => 1"), automation::TargetClosedError);
  EXPECT_TRUE(b.page->is_closed());
  EXPECT_FALSE(b.browser->is_connected());
  EXPECT_FALSE(b.peer->sent_malformed());
}

TEST(PeerFaults, GarbageFromTheBrowserIsIgnored) {
  OnePage b({"not json", "[1]", R"({"method":7})", R"(!{"id":"1","result":{}})",
             R"(!{"id":99999999999999999999})",
             event("Network.requestWillBeSent", {{"request", "x"}}, "S1"),
             event("Page.frameNavigated", {{"frame", json::array{}}}, "S1"),
             R"({"id":0,"result":{"result":{"type":"number","value":2}}})"});
  ASSERT_TRUE(b.page);
  EXPECT_EQ(b.page->evaluate("() => 2"), json::value(2));
  EXPECT_TRUE(b.browser->is_connected());
}

TEST(PeerFaults, WebSocketAddressTable) {
  struct Case {
    std::string body;
    bool ok;
    std::string host = {}, port = {}, target = {};
  };
  const Case cases[] = {
      {R"({"webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/a"})", true, "127.0.0.1",
       "9222", "/devtools/browser/a"},
      {R"({"webSocketDebuggerUrl":"ws://[::1]:9/x?y=1"})", true, "::1", "9", "/x?y=1"},
      {R"({"webSocketDebuggerUrl":"ws://h"})", true, "h", "80", "/"},
      // A bad port must not leak into the request target.
      {R"({"webSocketDebuggerUrl":"ws://127.0.0.1:92x/devtools/browser/a"})", false},
      {R"({"webSocketDebuggerUrl":"wss://h/x"})", false},
      {R"({"webSocketDebuggerUrl":"ws:///x"})", false},
      {R"({"webSocketDebuggerUrl":""})", false},
      {R"({"webSocketDebuggerUrl":7})", false},
      {R"(["webSocketDebuggerUrl"])", false},
      {"<html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      auto a = cdp::parse_websocket_url(
          cdp::websocket_url_from_answer("http://127.0.0.1:1/json/version", 200, c.body));
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
      EXPECT_EQ(a.target, c.target);
    } catch (const automation::Error& e) {
      EXPECT_FALSE(c.ok) << e.what();
    }
  }
  EXPECT_THROW(cdp::websocket_url_from_answer("u", 500, "Host header is specified"),
               automation::Error);
}

}  // namespace

namespace {

// Records the gather of every receive.
class GatherLog final : public cdp::Transport {
 public:
  GatherLog(std::shared_ptr<test_support::Peer> peer, std::vector<cdp::Clock::duration>& log)
      : inner_(std::move(peer)), log_(log) {}
  void connect(const std::string& h, const std::string& p, const std::string& t,
               cdp::Clock::time_point d) override {
    inner_.connect(h, p, t, d);
  }
  using cdp::Transport::send;
  void send(const std::string& text, cdp::Clock::time_point d,
            boost::system::error_code& ec) override {
    inner_.send(text, d, ec);
  }
  using cdp::Transport::receive;
  std::optional<std::string_view> receive(cdp::Clock::time_point until,
                                          cdp::Clock::duration gather) override {
    log_.push_back(gather);
    return inner_.receive(until, gather);
  }
  bool is_open() const override { return inner_.is_open(); }
  boost::system::error_code error() const override { return inner_.error(); }
  const std::string& close_reason() const override { return inner_.close_reason(); }
  void close(cdp::Clock::time_point d) override { inner_.close(d); }

 private:
  test_support::PeerTransport inner_;
  std::vector<cdp::Clock::duration>& log_;
};

TEST(Batching, BatchedOperationsReadInBatchesAndHandlersCallsAnswerAtOnce) {
  auto peer = std::make_shared<ScriptPeer>(std::deque<std::string>{reply(), reply(), reply()});
  std::vector<cdp::Clock::duration> log;
  cdp::Connection conn(std::make_unique<GatherLog>(peer, log));
  const auto batched = cdp::Connection::kBatchedRead;
  const auto at_once = cdp::Clock::duration::zero();
  {
    const cdp::Connection::Batched scope(conn);
    conn.root()->call("Test.batched");
    EXPECT_EQ(log, (std::vector<cdp::Clock::duration>{batched}));
    bool handled = false;
    conn.post([&] {
      conn.root()->call("Test.fromHandler");
      handled = true;
    });
    EXPECT_TRUE(conn.wait_until([&] { return handled; }, conn.default_deadline()));
    EXPECT_EQ(log, (std::vector<cdp::Clock::duration>{batched, at_once}));
  }
  conn.root()->call("Test.plain");
  EXPECT_EQ(log, (std::vector<cdp::Clock::duration>{batched, at_once, at_once}));
}

}  // namespace
