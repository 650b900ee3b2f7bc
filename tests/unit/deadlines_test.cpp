#include <gtest/gtest.h>

#include "tests/unit/service_fixture.hpp"

using namespace test_support;

TEST(ServiceObject, StartsWithoutCurrentPage) {
  amazon_rufus::services::BrowserAttachService service;
  EXPECT_EQ(service.current_page, nullptr);
}

TEST(RemainingMs, TruncatesAndFloorsAtOne) {
  struct Case {
    double ahead;
    std::int64_t expected;
  };
  for (auto c : {Case{0.2999, 299}, Case{0.0004, 1}, Case{-5.0, 1}, Case{0.0, 1}, Case{2.5, 2500},
                 Case{300.0, 300000}}) {
    ServiceFixture f;
    EXPECT_EQ(f.service._remaining_ms(f.clock->now + c.ahead), c.expected) << c.ahead;
  }
}

TEST(WaitPageOrSleep, UsesTheTimedWaitWhenOfferedAndSleepsOtherwise) {
  struct Case {
    bool page;
    bool offers_wait;
    std::int64_t timeout_ms;
    std::string expected_call;  // empty: a sleep
    double expected_sleep;
  };
  const Case cases[] = {
      {true, true, 250, "p.wait_for_timeout 250", 0},
      {true, true, 0, "p.wait_for_timeout 1", 0},
      {true, true, -7, "p.wait_for_timeout 1", 0},
      {true, false, 250, "", 0.25},
      {false, false, 250, "", 0.25},
      {false, false, 0, "", 0.001},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    auto page = std::make_shared<FakePage>(f.client.log, "p");
    page->offers_wait = c.offers_wait;
    f.service._wait_page_or_sleep(c.page ? page : nullptr, c.timeout_ms);
    if (c.expected_call.empty()) {
      EXPECT_TRUE(f.client.log->calls.empty());
      ASSERT_EQ(f.clock->sleeps.size(), 1u);
      EXPECT_DOUBLE_EQ(f.clock->sleeps[0], c.expected_sleep);
    } else {
      EXPECT_EQ(f.client.log->calls, std::vector<std::string>{c.expected_call});
      EXPECT_TRUE(f.clock->sleeps.empty());
    }
  }
}

TEST(WaitPageOrSleep, AFailingTimedWaitPassesThroughWithoutSleeping) {
  ServiceFixture f;
  auto page = std::make_shared<FakePage>(f.client.log, "p");
  page->on_wait = [](FakePage&, std::int64_t) { throw automation::TargetClosedError("gone"); };
  EXPECT_THROW(f.service._wait_page_or_sleep(page, 100), automation::TargetClosedError);
  EXPECT_TRUE(f.clock->sleeps.empty());
}
