#include "tests/unit/attach_fixture.hpp"

using namespace test_support;
namespace json = boost::json;

namespace {

using Calls = std::vector<std::string>;

struct MarketplaceLogin : AttachTest {
  std::shared_ptr<FakeContext> ctx = add_context("ctx");

  svc::OpenMarketplaceOptions open_options() {
    svc::OpenMarketplaceOptions o;
    o.marketplace_url = kMarket;
    o.cdp_url = cdp();
    return o;
  }
  svc::CaptureStorageStateOptions storage_options() {
    svc::CaptureStorageStateOptions o;
    o.marketplace_url = kMarket;
    o.cdp_url = cdp();
    return o;
  }
  // The calls made to one page.
  Calls calls_on(const std::string& page) const {
    Calls out;
    for (const auto& c : log->calls) {
      if (c.rfind(page + ".", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

TEST_F(MarketplaceLogin, OpenUsesATabOfItsOwnAndLeavesItInFront) {
  auto existing = ctx->open_page_externally("existing");
  f.service.open_marketplace_for_login(open_options());
  EXPECT_EQ(log->calls,
            (Calls{"client.start", "connect " + cdp(), "browser.contexts", "ctx.new_page",
                   "ctx.page1.goto " + kMarket + " domcontentloaded 30000",
                   "ctx.page1.bring_to_front", "client.stop"}));
  EXPECT_EQ(static_cast<FakePage&>(*f.service.current_page).name, "ctx.page1");
  EXPECT_TRUE(existing->handlers.empty());
}

TEST_F(MarketplaceLogin, FailedNavigationKeepsTheEarlierCurrentPage) {
  auto earlier = std::make_shared<FakePage>(log, "earlier");
  f.service.current_page = earlier;
  ctx->on_new_page = [](FakeContext&, FakePage& p) {
    p.on_goto = [](FakePage&, const std::string&, const automation::GotoOptions&) {
      throw automation::TimeoutError("Timeout 30000ms exceeded.");
    };
  };
  EXPECT_THROW(f.service.open_marketplace_for_login(open_options()), automation::TimeoutError);
  EXPECT_EQ(f.service.current_page, earlier);
  EXPECT_FALSE(closed());
}

TEST_F(MarketplaceLogin, StorageCaptureShowsTheFirstTabOrANewOne) {
  struct Case {
    const char* name;
    int tabs;
    bool offers_pages;
    std::string used;
  };
  const Case cases[] = {
      {"three tabs", 3, true, "tab1"},
      {"no tab", 0, true, "ctx.page1"},
      {"no page list", 2, false, "ctx.page1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log->calls.clear();
    ctx->open_pages.clear();
    ctx->pages_made = 0;
    for (int i = 1; i <= c.tabs; ++i) {
      ctx->open_pages.push_back(std::make_shared<FakePage>(log, "tab" + std::to_string(i)));
    }
    ctx->offers_pages = c.offers_pages;

    auto state = f.service.capture_storage_state(storage_options());

    EXPECT_EQ(json::value(state), ctx->state);
    EXPECT_EQ(log->has("ctx.new_page"), c.used == "ctx.page1");
    EXPECT_EQ(calls_on(c.used), (Calls{c.used + ".goto " + kMarket + " domcontentloaded 30000",
                                       c.used + ".bring_to_front"}));
    for (const char* other : {"tab2", "tab3"}) EXPECT_TRUE(calls_on(other).empty()) << other;
    // Read from the context, after the page was shown.
    EXPECT_LT(log->index_of(c.used + ".bring_to_front"), log->index_of("ctx.storage_state"));
    EXPECT_EQ(static_cast<FakePage&>(*f.service.current_page).name, c.used);
  }
}

TEST_F(MarketplaceLogin, StorageStateThatIsNotAMappingBecomesEmpty) {
  ctx->state = json::string("not a state");
  EXPECT_TRUE(f.service.capture_storage_state(storage_options()).empty());
}

TEST_F(MarketplaceLogin, StorageCaptureSetsTheCurrentPageEvenWhenTheReadFails) {
  ctx->on_storage_state = [](FakeContext&) -> json::value {
    throw automation::TargetClosedError("closed");
  };
  EXPECT_THROW(f.service.capture_storage_state(storage_options()), automation::TargetClosedError);
  EXPECT_EQ(static_cast<FakePage&>(*f.service.current_page).name, "ctx.page1");
  EXPECT_EQ(log->calls.back(), "client.stop");
}

}  // namespace
