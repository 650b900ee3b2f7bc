#include <boost/json/serialize.hpp>

#include "tests/unit/attach_fixture.hpp"

using namespace test_support;
namespace json = boost::json;

namespace {

struct Watch : AttachTest {
  std::shared_ptr<FakeContext> ctx = add_context("ctx");
  Watch() { ctx->state = json::object{{"cookies", json::array{}}, {"origins", json::array{}}}; }

  int handlers_of(const std::string& page) const { return log->count(page + ".on request"); }
  FakePage& current() { return static_cast<FakePage&>(*f.service.current_page); }
};

TEST_F(Watch, SeedSentByTheMarketplacePageEndsTheFirstPass) {
  seed_sender = kMarket;
  ctx->state.as_object()["origins"] = json::array{json::object{{"origin", "https://x"}}};
  auto r = f.service.watch_login_and_capture_seed_request(watch_options());
  EXPECT_FALSE(r.login_detected);
  EXPECT_EQ(r.seed_request.page_url, kMarket);
  EXPECT_EQ(r.seed_request.country, "US");
  EXPECT_EQ(json::value(r.storage_state), ctx->state);
  EXPECT_EQ(log->count("ctx.new_page"), 1);  // no product page
  EXPECT_FALSE(log->has("ctx.page1.evaluate"));
  EXPECT_EQ(current().name, "ctx.page1");
  EXPECT_EQ(log->calls.back(), "client.stop");
}

TEST_F(Watch, SignInAfterSomePassesOpensTheProductPageOnce) {
  seed_sender = "nowhere";
  const double start = f.clock->now;
  ctx->on_new_page = [&](FakeContext&, FakePage& p) {
    wire(p);
    if (p.name == "ctx.page1") {  // the login page: signed in from the third second on
      p.on_evaluate = [&](FakePage&, const std::string&) {
        return json::value(f.clock->now - start < 3 ? "Hello, sign in" : "Hello, Ada");
      };
    } else {  // the product page sends the request on its second wait
      p.on_wait = [&, waits = 0](FakePage& page, std::int64_t ms) mutable {
        f.clock->advance(ms / 1000.0);
        if (++waits == 2) page.emit_request(kStreaming, std::string("{}"));
      };
    }
  };
  std::vector<svc::WatchProgress> reports;
  auto o = watch_options(30);
  o.on_progress = [&](const svc::WatchProgress& p) { reports.push_back(p); };

  auto r = f.service.watch_login_and_capture_seed_request(o);

  EXPECT_TRUE(r.login_detected);
  EXPECT_EQ(r.seed_request.page_url, kProduct);
  EXPECT_EQ(log->count("ctx.new_page"), 2);
  EXPECT_EQ(log->count("ctx.page1.wait_for_timeout 1000"), 3);
  EXPECT_EQ(log->count("ctx.page2.wait_for_timeout 1000"), 2);
  EXPECT_TRUE(log->has("ctx.page2.goto " + kProduct + " domcontentloaded 27000"));
  EXPECT_EQ(log->count("ctx.page1.evaluate"), 4);  // never asked again once signed in
  EXPECT_EQ(current().name, "ctx.page2");
  // Once per pass that waits: seconds 0..4, signed in at 3.
  ASSERT_EQ(reports.size(), 5u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_DOUBLE_EQ(reports[i].elapsed_seconds, double(i));
    EXPECT_EQ(reports[i].budget_seconds, 30);
    EXPECT_EQ(reports[i].login_detected, i >= 3);
    EXPECT_EQ(reports[i].product_page_open, i >= 3);
  }
}

TEST_F(Watch, EveryPageGetsExactlyOneHandler) {
  seed_sender = "nowhere";
  auto old = ctx->open_page_externally("old");
  std::shared_ptr<FakePage> silent;
  ctx->on_new_page = [&](FakeContext&, FakePage& p) {
    wire(p);
    p.on_wait = [&, waits = 0](FakePage&, std::int64_t ms) mutable {
      f.clock->advance(ms / 1000.0);
      if (++waits == 1) {
        ctx->open_page_externally("popup");  // event and list
        silent = std::make_shared<FakePage>(log, "silent");
        ctx->open_pages.push_back(silent);  // list only
      } else if (waits == 3) {
        silent->emit_request(kStreaming, std::nullopt);
      }
    };
  };
  auto r = f.service.watch_login_and_capture_seed_request(watch_options());
  EXPECT_EQ(r.seed_request.request_body, "{}");
  for (const char* page : {"old", "ctx.page1", "popup", "silent"}) {
    EXPECT_EQ(handlers_of(page), 1) << page;
  }
}

TEST_F(Watch, AContextWithoutThePageEventReliesOnTheScan) {
  seed_sender = "nowhere";
  ctx->offers_on = false;
  std::shared_ptr<FakePage> later;
  ctx->on_new_page = [&](FakeContext&, FakePage& p) {
    wire(p);
    p.on_wait = [&, waits = 0](FakePage&, std::int64_t ms) mutable {
      f.clock->advance(ms / 1000.0);
      if (++waits == 1) later = ctx->open_page_externally("later");  // nobody hears it
      if (waits == 2) later->emit_request(kStreaming, std::nullopt);
    };
  };
  auto r = f.service.watch_login_and_capture_seed_request(watch_options());
  EXPECT_EQ(r.seed_request.request_url, kStreaming);
  EXPECT_FALSE(log->has("ctx.on page"));
  EXPECT_EQ(handlers_of("later"), 1);
}

TEST_F(Watch, StorageStateThatIsNotAMappingBecomesEmpty) {
  seed_sender = kMarket;
  ctx->state = json::array{1, 2};
  auto r = f.service.watch_login_and_capture_seed_request(watch_options());
  EXPECT_TRUE(r.storage_state.empty());
}

TEST_F(Watch, ResultJsonKeepsItsKeyOrder) {
  seed_sender = kMarket;
  auto r = f.service.watch_login_and_capture_seed_request(watch_options());
  auto j = r.to_json();
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"storage_state", "seed_request", "login_detected"}));
  EXPECT_EQ(j.at("storage_state"), json::value(ctx->state));
  EXPECT_EQ(j.at("seed_request"), json::value(r.seed_request.to_json()));
  EXPECT_EQ(j.at("login_detected"), json::value(false));
}

TEST_F(Watch, ClosesALaunchedBrowserOnlyWhenAsked) {
  // captured_last: the request comes during the wait that spends the budget.
  enum class Outcome {
    captured,
    captured_last,
    budget_spent,
    context_fails,
    goto_fails,
    storage_fails
  };
  for (bool launched : {false, true}) {
    for (bool close_browser : {false, true}) {
      for (Outcome out : {Outcome::captured, Outcome::captured_last, Outcome::budget_spent,
                          Outcome::context_fails, Outcome::goto_fails, Outcome::storage_fails}) {
        SCOPED_TRACE("launched " + std::to_string(launched) + " close " +
                     std::to_string(close_browser) + " outcome " + std::to_string(int(out)));
        log->calls.clear();
        ctx->open_pages.clear();
        ctx->page_handlers.clear();
        ctx->on_storage_state = nullptr;
        ctx->on_new_page = [this](FakeContext&, FakePage& p) { wire(p); };
        const bool captures = out == Outcome::captured || out == Outcome::captured_last;
        seed_sender =
            out == Outcome::budget_spent || out == Outcome::captured_last ? "nowhere" : kMarket;
        browser->new_context_fails = out == Outcome::context_fails;
        browser->context_list.clear();
        if (out != Outcome::context_fails) browser->context_list.push_back(ctx);
        if (out == Outcome::goto_fails) {
          ctx->on_new_page = [](FakeContext&, FakePage& p) {
            p.on_goto = [](FakePage&, const std::string&, const automation::GotoOptions&) {
              throw automation::TimeoutError("Timeout 3000ms exceeded.");
            };
          };
        } else if (out == Outcome::captured_last) {
          ctx->on_new_page = [this](FakeContext&, FakePage& p) {
            wire(p);
            p.on_wait = [this, waits = 0](FakePage& page, std::int64_t ms) mutable {
              f.clock->advance(ms / 1000.0);  // three waits of 1 s spend the budget
              if (++waits == 3) page.emit_request(kStreaming, std::string("{}"));
            };
          };
        } else if (out == Outcome::storage_fails) {
          ctx->on_storage_state = [](FakeContext&) -> json::value {
            throw automation::TargetClosedError("closed");
          };
        }
        auto o = watch_options(3);
        o.close_browser = close_browser;
        if (launched) fail_next(1);
        o.launch_if_needed = launched;

        std::string failure;
        try {
          f.service.watch_login_and_capture_seed_request(o);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        EXPECT_EQ(failure.empty(), captures) << failure;
        EXPECT_EQ(closed(), launched && close_browser);
        if (captures) {
          EXPECT_TRUE(log->has("ctx.storage_state"));
        }
        if (closed() && captures) {
          EXPECT_LT(index("ctx.storage_state"), index("session.send Browser.close"));
        }
        if (closed()) {
          EXPECT_LT(index("session.send Browser.close"), index("client.stop"));
        }
        EXPECT_EQ(log->calls.back(), "client.stop");
      }
    }
  }
}

}  // namespace
