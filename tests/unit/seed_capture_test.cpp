#include "tests/unit/attach_fixture.hpp"

using namespace test_support;

namespace {

using Calls = std::vector<std::string>;

TEST_F(AttachTest, CaptureOpensAListeningTabAndReturnsTheFirstStreamingRequest) {
  auto ctx = add_context("ctx");
  auto old = ctx->open_page_externally("old");  // e.g. left in front by an earlier call
  f.service.current_page = old;
  ctx->on_new_page = [this](FakeContext&, FakePage& p) {
    wire(p);
    p.on_goto = [](FakePage& page, const std::string& url, const automation::GotoOptions&) {
      page.url_value = url + "?th=1";  // redirected
      page.emit_request("https://www.amazon.com/other", std::string("{}"));
      page.emit_request(kStreaming, std::string(R"({"q":1})"));
      page.emit_request("https://www.amazon.com/rufus/cl/streaming?tabId=second", std::nullopt);
    };
  };

  auto seed = f.service.capture_seed_request(capture_options(7));

  EXPECT_EQ(log->calls, (Calls{"client.start", "connect " + cdp(), "browser.contexts",
                               "ctx.new_page", "ctx.page1.bring_to_front", "ctx.page1.on request",
                               "ctx.page1.goto " + kProduct + " domcontentloaded 7000",
                               "ctx.page1.wait_for_timeout 1000", "client.stop"}));
  EXPECT_EQ(seed.request_url, kStreaming);
  EXPECT_EQ(seed.request_body, R"({"q":1})");
  EXPECT_EQ(seed.tab_id, "t1");
  EXPECT_EQ(seed.page_url, kProduct + "?th=1");
  EXPECT_EQ(seed.asin, "B0TEST");
  EXPECT_EQ(seed.country, "US");
  ASSERT_TRUE(f.service.current_page);
  EXPECT_EQ(static_cast<FakePage&>(*f.service.current_page).name, "ctx.page1");
}

TEST_F(AttachTest, AStreamingRequestWithAnUnreadableBodyIsNoMissingCapture) {
  auto body_fails = [](FakePage& page) {
    auto r = std::make_shared<FakeRequest>(kStreaming);
    r->post_data_throws = true;
    page.emit_request(r);
  };
  for (Op op : {Op::capture, Op::watch}) {
    SCOPED_TRACE(op_name(op));
    log->calls.clear();
    browser->context_list.clear();
    auto ctx = add_context("ctx");
    ctx->on_new_page = [&](FakeContext&, FakePage& p) {
      wire(p);
      p.on_goto = [&](FakePage& page, const std::string& url, const automation::GotoOptions&) {
        page.url_value = url;
        body_fails(page);
      };
    };
    const double start = f.clock->now;
    try {
      run(op, 100);
      ADD_FAILURE() << "no error";
    } catch (const dom::SeedRequestNotCapturedError& e) {
      ADD_FAILURE() << "reported as not captured: " << e.what();
    } catch (const dom::DomainError& e) {
      EXPECT_NE(std::string(e.what()).find(kStreaming), std::string::npos) << e.what();
      EXPECT_THROW(std::rethrow_exception(e.cause()), automation::ProtocolError);
    }
    EXPECT_LT(f.clock->now - start, 5.0);  // at once, not at the end of the budget
    EXPECT_EQ(log->calls.back(), "client.stop");
  }
}

// A body that the request's method or headers announce but the browser did not hand over
// (a stream body) still gives "{}", and the caller is told once.
TEST_F(AttachTest, ABodyTheBrowserDidNotHandOverIsToldBesideTheRecord) {
  struct Case {
    std::string name;
    std::optional<std::string> method;
    automation::Headers headers;
    std::optional<std::string> body;
    bool told;
  };
  const Case cases[] = {
      {"POST and nothing else (a stream body)", "POST", {}, std::nullopt, true},
      {"PUT", "PUT", {}, std::nullopt, true},
      {"a content type, no method known",
       std::nullopt,
       {{"Content-Type", "text/plain"}},
       std::nullopt,
       true},
      {"a Content-Length above 0", "GET", {{"content-length", "12"}}, std::nullopt, true},
      {"Content-Length 0 outweighs the method",
       "POST",
       {{"Content-Length", "0"}},
       std::nullopt,
       false},
      {"a GET without a body", "GET", {}, std::nullopt, false},
      {"nothing known", std::nullopt, {}, std::nullopt, false},
      {"a body handed over", "POST", {{"Content-Type", "application/json"}}, R"({"q":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    browser->context_list.clear();
    auto ctx = add_context("ctx");
    ctx->on_new_page = [&](FakeContext&, FakePage& p) {
      wire(p);
      p.on_goto = [&](FakePage& page, const std::string& url, const automation::GotoOptions&) {
        page.url_value = url;
        auto r = std::make_shared<FakeRequest>(kStreaming, c.body, c.headers);
        r->method_value = c.method;
        page.emit_request(r);
      };
    };
    std::vector<svc::Notice> notices;
    auto o = capture_options();
    o.on_notice = [&](const svc::Notice& n) { notices.push_back(n); };
    const auto seed = f.service.capture_seed_request(o);
    EXPECT_EQ(seed.request_body, c.body.value_or("{}"));
    if (!c.told) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, svc::Notice::Kind::body_not_handed_over);
    EXPECT_EQ(notices[0].subject, kStreaming.substr(0, kStreaming.find('?')));
  }
}

TEST_F(AttachTest, CaptureHandsPageAndRecordToTheCallbackWhileAttached) {
  add_context("ctx");
  auto o = capture_options();
  std::shared_ptr<automation::Page> seen_page;
  svc::SeedRequestRecord seen_record;
  Calls calls_then;
  o.on_captured = [&](const std::shared_ptr<automation::Page>& page,
                      const svc::SeedRequestRecord& record) -> std::optional<bool> {
    seen_page = page;
    seen_record = record;
    calls_then = log->calls;
    page->evaluate("() => 1");  // the page is still usable
    return std::nullopt;
  };
  auto seed = f.service.capture_seed_request(o);
  EXPECT_EQ(seen_page, f.service.current_page);
  EXPECT_EQ(seen_record, seed);
  EXPECT_FALSE(std::count(calls_then.begin(), calls_then.end(), "client.stop"));
  EXPECT_EQ(log->calls.back(), "client.stop");
}

TEST_F(AttachTest, CaptureClosesOnlyABrowserItLaunchedByItsRule) {
  enum class Outcome { captured, not_captured, context_fails, goto_fails, callback_fails };
  enum class Callback { none, no_answer, no, yes };
  for (bool launched : {false, true}) {
    for (bool keep : {false, true}) {
      for (Callback cb : {Callback::none, Callback::no_answer, Callback::no, Callback::yes}) {
        for (Outcome out : {Outcome::captured, Outcome::not_captured, Outcome::context_fails,
                            Outcome::goto_fails, Outcome::callback_fails}) {
          if (out == Outcome::callback_fails && cb == Callback::none) continue;
          SCOPED_TRACE("launched " + std::to_string(launched) + " keep " + std::to_string(keep) +
                       " callback " + std::to_string(int(cb)) + " outcome " +
                       std::to_string(int(out)));
          log->calls.clear();
          browser->context_list.clear();
          auto ctx = add_context("ctx");
          browser->new_context_fails = out == Outcome::context_fails;
          if (out == Outcome::context_fails) browser->context_list.clear();
          seed_sender = out == Outcome::not_captured ? "nowhere" : kProduct;
          if (out == Outcome::goto_fails) {
            ctx->on_new_page = [](FakeContext&, FakePage& p) {
              p.on_goto = [](FakePage&, const std::string&, const automation::GotoOptions&) {
                throw automation::Error("net::ERR_CONNECTION_REFUSED");
              };
            };
          }
          auto o = capture_options();
          o.new_chrome = launched;
          o.keep_chrome_open = keep;
          if (cb != Callback::none) {
            o.on_captured = [&](const std::shared_ptr<automation::Page>&,
                                const svc::SeedRequestRecord&) -> std::optional<bool> {
              if (out == Outcome::callback_fails) throw std::logic_error("callback failed");
              if (cb == Callback::no_answer) return std::nullopt;
              return cb == Callback::yes;
            };
          }

          std::string failure;
          try {
            f.service.capture_seed_request(o);
          } catch (const std::exception& e) {
            failure = e.what();
          }

          const bool kept_by_callback = out == Outcome::captured && cb == Callback::yes;
          EXPECT_EQ(closed(), launched && !keep && !kept_by_callback);
          EXPECT_EQ(failure.empty(), out == Outcome::captured) << failure;
          if (closed()) {
            EXPECT_LT(index("session.send Browser.close"), index("client.stop"));
          }
          EXPECT_EQ(log->calls.back(), "client.stop");
        }
      }
    }
  }
}

TEST_F(AttachTest, CaptureReportsAFailingCloseInPlaceOfItsResult) {
  browser->send_fails = true;  // the close falls back on the handle's own close
  browser->close_fails = true;
  for (const std::string& sender : {kProduct, std::string("nowhere")}) {
    SCOPED_TRACE(sender);
    log->calls.clear();
    browser->context_list.clear();
    add_context("ctx");
    seed_sender = sender;
    auto o = capture_options();
    o.new_chrome = true;
    try {
      f.service.capture_seed_request(o);
      ADD_FAILURE() << "no error";
    } catch (const automation::Error& e) {
      EXPECT_STREQ(e.what(), "close failed");
    }
    EXPECT_EQ(log->calls.back(), "client.stop");
  }
}

}  // namespace
