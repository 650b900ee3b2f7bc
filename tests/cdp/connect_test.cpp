// Connecting, contexts and pages against a real headless Chromium.

#include <gtest/gtest.h>

#include <algorithm>

#include "automation/errors.hpp"
#include "cdp/client.hpp"
#include "tests/cdp/cdp_env.hpp"
#include "tests/support/fake_devtools_server.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

using Contexts = cdp_test::BrowserTest;
using Pages = cdp_test::BrowserTest;

using cdp_test::chromium;

bool contains(const automation::PageList& pages, const std::shared_ptr<automation::Page>& p) {
  return std::find(pages.begin(), pages.end(), p) != pages.end();
}

TEST(Connect, AcceptsTheEndpointUrlInItsUsualSpellings) {
  CDP_TEST_REQUIRE_BROWSER();
  const std::string base = chromium().cdp_url();
  const std::string no_scheme = base.substr(std::string("http://").size());
  for (const std::string& url : {base, base + "/", base + "//", no_scheme}) {
    SCOPED_TRACE(url);
    auto browser = cdp::CdpBrowser::connect(url);
    EXPECT_TRUE(browser->is_connected());
    EXPECT_FALSE(browser->contexts().empty());
    browser->close();
    EXPECT_FALSE(browser->is_connected());
  }
}

TEST(Connect, FailuresNameWhatFailed) {
  const int refused = test_support::closed_port();
  test_support::LoopbackHttpServer wrong_host(test_support::LoopbackHttpServer::status(
      500, "Host header is specified and is not an IP address or localhost."));
  test_support::LoopbackHttpServer no_ws(test_support::LoopbackHttpServer::status(200, "{}"));
  test_support::LoopbackHttpServer bad_ws(test_support::LoopbackHttpServer::status(
      200, R"({"webSocketDebuggerUrl":"ws://127.0.0.1:)" + std::to_string(refused) +
               R"(/devtools/browser/x"})"));
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused), "is not reachable"},
      {wrong_host.url(), "HTTP 500: Host header is specified"},
      {no_ws.url(), "did not name a webSocketDebuggerUrl"},
      {bad_ws.url(), "cannot open the DevTools WebSocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      cdp::CdpBrowser::connect(c.url, std::chrono::seconds(10));
      ADD_FAILURE() << "connected";
    } catch (const automation::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(Connect, OnlyTheEndpointsOwnHostAndPortAreUsed) {
  // The answer may name another port (another browser's, say) or another host: the client
  // keeps to the endpoint it was given, takes the path from the answer, and says so.
  test_support::FakeDevToolsServer fake;
  test_support::LoopbackHttpServer elsewhere(test_support::LoopbackHttpServer::status(200));
  const std::string own = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/devtools/browser/x";
  const std::string other_port =
      "ws://127.0.0.1:" + std::to_string(elsewhere.port()) + "/devtools/browser/x";
  const std::string other_host = "ws://192.0.2.10:9222/devtools/browser/x";
  for (const std::string& named : {own, other_port, other_host}) {
    SCOPED_TRACE(named);
    fake.name_websocket(named);
    const auto before = fake.methods().size();
    std::vector<std::string> told;
    auto browser = cdp::CdpBrowser::connect(fake.http_url(), std::chrono::seconds(10),
                                            [&](const std::string& url) { told.push_back(url); });
    EXPECT_TRUE(browser->is_connected());
    EXPECT_GT(fake.methods().size(), before);  // the fake was the one attached to
    browser->close();
    EXPECT_EQ(told, named == own ? std::vector<std::string>{} : std::vector<std::string>{named});
  }
  EXPECT_TRUE(elsewhere.targets().empty());  // nothing went to the other port
}

TEST(Connect, TheRegisteredFactoryGivesAWorkingClient) {
  CDP_TEST_REQUIRE_BROWSER();
  auto launcher = cdp::client_factory()();
  auto client = launcher->start();
  auto browser = client->chromium()->connect_over_cdp(chromium().cdp_url());
  auto page = browser->contexts().at(0)->new_page();
  EXPECT_EQ(page->url(), "about:blank");
  launcher->stop();
  EXPECT_THROW(page->evaluate("() => 1"), automation::TargetClosedError);
  // The browser itself keeps running.
  cdp_test::Connected again;
  EXPECT_TRUE(again.browser->is_connected());
}

TEST_F(Contexts, DefaultContextFirstThenCreatedOnesInOrder) {
  // The fixture's connection made one context.
  auto second = browser()->new_context();
  auto contexts = browser()->contexts();
  ASSERT_EQ(contexts.size(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<cdp::CdpContext>(contexts[0])->id(), "");
  EXPECT_EQ(contexts[1], context());
  EXPECT_EQ(contexts[2], second);
  // The browser's start page lives in the default context.
  auto pages = contexts[0]->pages();
  ASSERT_TRUE(pages);
  EXPECT_FALSE(pages->empty());
}

TEST_F(Pages, AttachOrderOneHandlePerPageAndOnlyRealTabs) {
  // A new context's first window also brings browser-UI targets; none is a page.
  auto first = context()->new_page();
  auto second = context()->new_page();
  auto pages = context()->pages();
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0], first);
  EXPECT_EQ((*pages)[1], second);
  EXPECT_EQ(context()->pages()->at(0), first);  // the same handle every time

  // In the default context too, tabs that were there come first, new ones after them.
  auto default_ctx = browser()->contexts().at(0);
  const auto existing = *default_ctx->pages();
  auto in_default = default_ctx->new_page();
  auto now_listed = *default_ctx->pages();
  ASSERT_EQ(now_listed.size(), existing.size() + 1);
  EXPECT_TRUE(std::equal(existing.begin(), existing.end(), now_listed.begin()));
  EXPECT_EQ(now_listed.back(), in_default);
  cdp_test::as_cdp(in_default)->close();

  // A context made by another client counts as the default one.
  auto session = browser()->new_browser_cdp_session();
  auto foreign = session->send("Target.createBrowserContext", {});
  auto foreign_id = foreign.at("browserContextId").as_string();
  auto created = session->send("Target.createTarget",
                               {{"url", "about:blank"}, {"browserContextId", foreign_id}});
  const std::string target_id(created.at("targetId").as_string());
  ASSERT_TRUE(
      cdp_test::wait_for(*first, [&] { return browser()->page_for_target(target_id) != nullptr; }));
  EXPECT_TRUE(contains(*default_ctx->pages(), browser()->page_for_target(target_id)));
  EXPECT_FALSE(contains(*context()->pages(), browser()->page_for_target(target_id)));
  session->send("Target.disposeBrowserContext", {{"browserContextId", foreign_id}});

  // Closed pages leave the list; their handle then fails at once.
  cdp_test::as_cdp(first)->close();
  EXPECT_EQ(context()->pages()->size(), 1u);
  EXPECT_THROW(first->evaluate("() => 1"), automation::TargetClosedError);
}

TEST_F(Pages, PageEventForEveryLaterPageOnce) {
  std::vector<std::shared_ptr<automation::Page>> seen;
  context()->on("page", [&](const std::shared_ptr<automation::Page>& p) { seen.push_back(p); });
  auto page = context()->new_page();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], page);
  EXPECT_THROW(context()->on("close", [](const auto&) {}), automation::Error);
}

}  // namespace
