// Request events against a real headless Chromium: bodies, headers, redirects, frames and
// pop-ups.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "tests/cdp/cdp_env.hpp"

namespace {

using cdp_test::marketplace;

using Requests = cdp_test::BrowserTest;
using Seen = cdp_test::SeenRequest;

TEST_F(Requests, BodiesFromTheEventOrFetchedOnDemand) {
  auto page = recorded_page(marketplace().home_url());
  struct Case {
    std::string name;
    std::string send;  // JS expression that sends to URL `u` and returns a promise
    std::optional<std::string> body;
    std::string source;
  } cases[] = {
      {"json",
       "fetch(u, {method: 'POST', headers: {'Content-Type': 'application/json'}, "
       "body: JSON.stringify({tabId: 't1'})})",
       R"({"tabId":"t1"})", "event"},
      {"utf8", "fetch(u, {method: 'POST', body: 'k\\u00e4se \\u2713'})", "k\xC3\xA4se \xE2\x9C\x93",
       "event"},
      {"urlencoded",
       "fetch(u, {method: 'POST', body: new URLSearchParams({a: '1', b: '\\u00e4'})})",
       "a=1&b=%C3%A4", "event"},
      {"xhr",
       "new Promise(r => { const x = new XMLHttpRequest(); x.open('POST', u); "
       "x.onloadend = r; x.send('via-xhr'); })",
       "via-xhr", "event"},
      // Bytes that are no UTF-8 read as U+FFFD, the rest exactly.
      {"binary", "fetch(u, {method: 'POST', body: new Uint8Array([0x41, 0x80, 0xff, 0x42])})",
       "A\xEF\xBF\xBD\xEF\xBF\xBD"
       "B",
       "event"},
      {"blob", "fetch(u, {method: 'POST', body: new Blob(['blob-body'])})", "blob-body", "fetched"},
      {"get", "fetch(u)", std::nullopt, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string u = "/api/ping?case=" + k.name;
    page->evaluate("async () => { const u = '" + u + "'; await " + k.send + "; }");
    const Seen* s = find_request(u);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->body, k.body);
    EXPECT_EQ(s->source, k.source);
  }

  // A form of text fields comes inline; one with a file part only on demand.
  page->evaluate(
      "async () => { const f = new FormData(); f.append('field', 'value'); "
      "await fetch('/api/ping?case=form', {method: 'POST', body: f}); "
      "f.append('file', new Blob(['file-body']), 'f.txt'); "
      "await fetch('/api/ping?case=file', {method: 'POST', body: f}); }");
  for (const auto& [needle, source] : {std::pair{"case=form", "event"}, {"case=file", "fetched"}}) {
    const Seen* form = find_request(needle);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->source, source) << needle;
    ASSERT_TRUE(form->body);
    EXPECT_NE(form->body->find("name=\"field\"\r\n\r\nvalue"), std::string::npos) << *form->body;
  }
  const Seen* file = find_request("case=file");
  EXPECT_NE(file->body->find("file-body"), std::string::npos) << *file->body;

  // Names lower-cased, values and order as the browser gave them.
  const Seen* json = find_request("case=json");
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->method, "POST");
  bool has_content_type = false;
  for (const auto& [name, value] : json->headers) {
    EXPECT_EQ(name, cdp_test::lower(name));
    if (name == "content-type") has_content_type = value == "application/json";
  }
  EXPECT_TRUE(has_content_type);
}

TEST_F(Requests, ABodyOverTheInlineLimitIsFetched) {
  auto page = recorded_page(marketplace().home_url());
  // The client's own limit is far larger; lower it on this page to reach the same path.
  page->session()->call("Network.enable", {{"maxPostDataSize", 1000}});
  page->evaluate(
      "async () => { await fetch('/api/ping?big', {method: 'POST', body: 'x'.repeat(5000)}); "
      "await fetch('/api/ping?small', {method: 'POST', body: 'y'.repeat(500)}); }");
  const Seen* big = find_request("?big");
  const Seen* small = find_request("?small");
  ASSERT_TRUE(big && small);
  EXPECT_EQ(big->source, "fetched");
  EXPECT_EQ(big->body, std::string(5000, 'x'));
  EXPECT_EQ(small->source, "event");
  EXPECT_EQ(small->body, std::string(500, 'y'));
}

// Past the browser's default buffer (20 MB), and past what it would put in the event.
TEST_F(Requests, LargeBodiesAreFetchedWhole) {
  auto page = recorded_page(marketplace().home_url());
  // The fixture may turn such uploads away; what counts is what the browser reported.
  page->evaluate(
      "async () => { const no = () => {}; await fetch('/api/ping?blob', {method: 'POST', "
      "body: new Blob(['b'.repeat(25 << 20)])}).catch(no); "
      "await fetch('/api/ping?text', {method: 'POST', body: 't'.repeat(70 << 20)}).catch(no); }");
  for (const auto& [needle, size, ch] :
       {std::tuple{"?blob", std::size_t{25} << 20, 'b'}, {"?text", std::size_t{70} << 20, 't'}}) {
    const Seen* s = find_request(needle);
    ASSERT_NE(s, nullptr) << needle;
    EXPECT_EQ(s->source, "fetched") << needle;
    ASSERT_TRUE(s->body) << needle;
    EXPECT_EQ(s->body->size(), size) << needle;
    EXPECT_EQ(s->body->find_first_not_of(ch), std::string::npos) << needle;
  }
}

// A worker the page registers while we are attached is held by the auto-attach like any
// new target: it must run at once, pass the page's streaming request on, and still run
// once we are gone. In the default context, which outlives our connection.
TEST_F(Requests, ANewServiceWorkerRunsWhileAttachedAndAfter) {
  std::shared_ptr<cdp::CdpPage> page;
  {
    auto browser = this->browser();
    page = cdp_test::as_cdp(browser->contexts().front()->new_page());
    record(page);
    page->goto_(marketplace().service_worker_url());
    EXPECT_TRUE(cdp_test::wait_for(*page, [&] { return find_request("/rufus/cl/streaming"); }));
    // The request is seen before its answer reaches the page: wait for the page's own word.
    EXPECT_TRUE(cdp_test::wait_for(*page, [&] {
      return page->evaluate("() => window.swDone") == boost::json::value("sent");
    })) << page->evaluate("() => window.swDone");
    browser->close();
  }
  // Another client now: the worker answers a fetch of the page it controls.
  auto later = cdp::CdpBrowser::connect(cdp_test::chromium().cdp_url());
  auto tab = later->page_for_target(page->target_id());
  ASSERT_NE(tab, nullptr);
  struct CloseTab {
    std::shared_ptr<cdp::CdpPage> tab;
    ~CloseTab() {
      try {
        tab->close();
      } catch (const automation::Error&) {
      }
    }
  } close_tab{tab};
  EXPECT_EQ(tab->evaluate("async () => { const r = await Promise.race([fetch('/api/ping?after'), "
                          "new Promise(r => setTimeout(r, 5000))]); "
                          "return !!navigator.serviceWorker.controller && !!r && r.ok; }"),
            true);
}

// Each handler makes a blocking call while more requests arrive: nested dispatch, bounded
// in depth, must still deliver every request once and in order.
TEST_F(Requests, HandlersThatBlockWhileRequestsPileUp) {
  auto page = recorded_page(marketplace().home_url());
  page->evaluate(
      "async () => { const all = []; for (let i = 0; i < 30; i++) "
      "all.push(fetch('/api/ping?n=' + i, {method: 'POST', body: new Blob(['body-' + i])})); "
      "await Promise.all(all); }");
  std::vector<std::string> bodies;
  for (const auto& s : requests()) {
    if (s.url.find("/api/ping?n=") == std::string::npos) continue;
    EXPECT_EQ(s.body, "body-" + s.url.substr(s.url.find("n=") + 2));
    bodies.push_back(*s.body);
  }
  EXPECT_EQ(bodies.size(), 30u);
}

TEST_F(Requests, OnePerRedirectHopAndNoDataUrls) {
  auto page = recorded_page(marketplace().sign_in_url());
  page->evaluate("async () => { await fetch('data:text/plain,hi'); }");
  std::vector<std::string> urls;
  for (const auto& s : requests()) urls.push_back(s.url);
  ASSERT_GE(urls.size(), 2u);
  EXPECT_EQ(urls[0], marketplace().sign_in_url());
  EXPECT_EQ(urls[1], marketplace().home_url());
  for (const auto& u : urls) EXPECT_NE(u.rfind("data:", 0), 0u) << u;
}

TEST_F(Requests, CrossSiteFramesAndWorkersRequestsAreThePages) {
  auto page = recorded_page(marketplace().cross_site_frame_url());
  ASSERT_TRUE(cdp_test::wait_for(*page, [&] { return find_request("/rufus/cl/streaming"); }));
  const Seen* s = find_request("/rufus/cl/streaming");
  EXPECT_EQ(s->url.rfind(marketplace().cross_site_origin(), 0), 0u) << s->url;
  ASSERT_TRUE(s->body);
  EXPECT_NE(s->body->find("B0FRAME001"), std::string::npos);

  // So are a dedicated worker's, which the browser reports only on the worker's session.
  page->evaluate("async () => { const src = \"fetch('" + marketplace().origin() +
                 "/api/ping?from=worker').then(() => postMessage(1))\"; "
                 "const w = new Worker(URL.createObjectURL(new Blob([src]))); "
                 "await new Promise(r => w.onmessage = r); }");
  EXPECT_TRUE(cdp_test::wait_for(*page, [&] { return find_request("from=worker"); }));
}

TEST_F(Requests, APopupsFirstRequestsReachAHandlerRegisteredInThePageHandler) {
  auto opener = new_page();
  context()->on("page", [&](const std::shared_ptr<automation::Page>& p) {
    if (p != opener) record(p);
  });
  opener->goto_(marketplace().popup_opener_url());
  ASSERT_EQ(opener->evaluate("() => openPopup()"), true);
  ASSERT_TRUE(cdp_test::wait_for(*opener, [&] { return find_request("/rufus/cl/streaming"); }));
  ASSERT_FALSE(requests().empty());
  EXPECT_EQ(requests()[0].url, marketplace().popup_url());  // the document itself came first
  const Seen* s = find_request("/rufus/cl/streaming");
  ASSERT_TRUE(s->body);
  EXPECT_NE(s->body->find("B0POPUP001"), std::string::npos);
}

}  // namespace
