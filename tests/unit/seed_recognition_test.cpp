#include <gtest/gtest.h>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "tests/unit/service_fixture.hpp"

using namespace test_support;
using amazon_rufus::services::CapturedList;

namespace {

struct Recognition : ::testing::Test {
  ServiceFixture f;
  std::shared_ptr<CapturedList> captured = std::make_shared<CapturedList>();
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>(f.client.log, "p");

  void attach(const std::shared_ptr<FakePage>& p, std::string asin = " b0abc ",
              std::string country = " us ", std::string page_url = "https://shop/dp/B0ABC") {
    p->on("request", f.service.make_request_handler(captured, asin, country, page_url, p));
  }
};

}  // namespace

TEST_F(Recognition, MatchesThePathAnywhereCaseSensitively) {
  struct Case {
    std::string url;
    bool captured;
  };
  const Case cases[] = {
      {"https://www.amazon.com/rufus/cl/streaming?tabId=1", true},
      {"https://www.amazon.com/other?next=/rufus/cl/streaming", true},
      {"https://www.amazon.com/Rufus/cl/streaming", false},
      {"https://www.amazon.com/rufus/cl/stream", false},
      {"", false},
  };
  for (const auto& c : cases) {
    captured->clear();
    page->handlers.clear();
    attach(page);
    page->emit_request(c.url, std::string("{}"));
    EXPECT_EQ(captured->size(), c.captured ? 1u : 0u) << c.url;
  }
}

TEST_F(Recognition, ABodyTheBrowserCannotHandOverIsKeptAsAFailureNotAnEmptyBody) {
  attach(page);
  auto unreadable = std::make_shared<FakeRequest>("https://x/rufus/cl/streaming?tabId=1");
  unreadable->post_data_throws = true;
  page->emit_request("https://x/other");
  page->emit_request(unreadable);
  page->emit_request("https://x/rufus/cl/streaming?tabId=2", std::string("{}"));  // too late
  EXPECT_TRUE(captured->empty());
  EXPECT_TRUE(captured->settled());
  EXPECT_EQ(captured->body_failure_url, "https://x/rufus/cl/streaming?tabId=1");
  try {
    captured->throw_body_failure();
    ADD_FAILURE() << "nothing thrown";
  } catch (const amazon_rufus::domain::SeedRequestNotCapturedError&) {
    ADD_FAILURE() << "reported as never sent";
  } catch (const amazon_rufus::domain::DomainError& e) {
    EXPECT_NE(std::string(e.what()).find("https://x/rufus/cl/streaming?tabId=1"),
              std::string::npos);
    EXPECT_TRUE(e.cause());
  }
}

TEST_F(Recognition, BuildsTheRecordFromRequestPageAndInputs) {
  page->url_value = "https://www.amazon.com/dp/B0ABC?ref=x";  // redirected
  f.clock->wall_now = 1700000000.1239;
  attach(page);
  auto req = std::make_shared<FakeRequest>(
      "https://www.amazon.com/rufus/cl/streaming?tabId=abc&x=1", std::string(R"({"q":"é"})"),
      automation::Headers{{"content-type", "application/json"}, {"x-amz", "1"}});
  page->emit_request(req);
  ASSERT_EQ(captured->size(), 1u);
  const auto& r = captured->front();
  EXPECT_EQ(r.request_url, "https://www.amazon.com/rufus/cl/streaming?tabId=abc&x=1");
  EXPECT_EQ(r.request_headers,
            (automation::Headers{{"content-type", "application/json"}, {"x-amz", "1"}}));
  EXPECT_EQ(r.request_body, R"({"q":"é"})");
  EXPECT_EQ(r.page_url, "https://www.amazon.com/dp/B0ABC?ref=x");
  EXPECT_EQ(r.tab_id, "abc");
  EXPECT_EQ(r.asin, "B0ABC");
  EXPECT_EQ(r.country, "US");
  EXPECT_EQ(r.captured_at, 1700000000123);
}

TEST_F(Recognition, MissingPropertiesTakeTheirDefaults) {
  for (auto page_url : {std::optional<std::string>(), std::optional<std::string>("")}) {
    captured->clear();
    page->handlers.clear();
    page->url_value = page_url;
    attach(page);
    auto req = std::make_shared<FakeRequest>("https://x/rufus/cl/streaming");
    page->emit_request(req);
    ASSERT_EQ(captured->size(), 1u);
    EXPECT_EQ(captured->front().request_body, "{}");
    EXPECT_TRUE(captured->front().request_headers.empty());
    EXPECT_EQ(captured->front().page_url, "https://shop/dp/B0ABC");
    EXPECT_EQ(captured->front().tab_id, "");
  }
}

TEST_F(Recognition, KeepsTheFirstRecordAcrossPages) {
  auto other = std::make_shared<FakePage>(f.client.log, "q");
  attach(page);
  attach(other);
  other->emit_request("https://x/rufus/cl/streaming?tabId=first", std::string("{}"));
  page->emit_request("https://x/rufus/cl/streaming?tabId=second", std::string("{}"));
  ASSERT_EQ(captured->size(), 1u);
  EXPECT_EQ(captured->front().tab_id, "first");
}

TEST_F(Recognition, AFailingReadLeavesTheListForALaterRequest) {
  attach(page);
  auto bad = std::make_shared<FakeRequest>("https://x/rufus/cl/streaming?tabId=bad");
  bad->headers_throw = true;
  EXPECT_THROW(page->emit_request(bad), automation::Error);
  EXPECT_TRUE(captured->empty());
  page->emit_request("https://x/rufus/cl/streaming?tabId=good", std::string("{}"));
  ASSERT_EQ(captured->size(), 1u);
  EXPECT_EQ(captured->front().tab_id, "good");
}

TEST_F(Recognition, HandlerDoesNotKeepItsPageAlive) {
  std::weak_ptr<FakePage> weak = page;
  attach(page);
  page.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(ExtractTabId, UrlFirstThenBody) {
  ServiceFixture f;
  struct Case {
    std::string url, body, expected;
  };
  const Case cases[] = {
      {"https://x/s?tabId=abc&x=1", "{}", "abc"},
      {"https://x/s?tabId=abc", "{}", "abc"},
      {"https://x/s?tabId=&x=1", R"({"tabId":"t1"})", ""},
      {"https://x/s?mytabId=z%20y#f", "{}", "z%20y#f"},
      {"https://x/s", R"({"tabId":"t1"})", "t1"},
      {"https://x/s", R"({"tabId":"","tab_id":5})", "5"},
      {"https://x/s", R"({"tabId":0})", ""},
      {"https://x/s", R"({"tabId":null,"tab_id":"u"})", "u"},
      {"https://x/s", R"({"tab_id":-12})", "-12"},
      // Integers beyond 64 bits keep their digits; numbers with a fraction or an exponent
      // are written as doubles.
      {"https://x/s", R"({"tabId":12345678901234567890123})", "12345678901234567890123"},
      {"https://x/s", R"({"tabId":18446744073709551616,"x":1.5})", "18446744073709551616"},
      {"https://x/s", R"({"tabId":18446744073709551615})", "18446744073709551615"},
      {"https://x/s", R"({"tab_id":-9223372036854775809})", "-9223372036854775809"},
      {"https://x/s", R"({"a":{"tabId":1},"tabId":99999999999999999999})", "99999999999999999999"},
      {"https://x/s", R"({"tabId":[1],"tabId":1e22})", "1e+22"},
      {"https://x/s", R"({"tabId":2.5})", "2.5"},
      {"https://x/s", R"({"tabId":[1,"a"]})", R"([1,"a"])"},
      {"https://x/s", R"({"tabId":{},"tab_id":"v"})", "v"},
      {"https://x/s", R"({"tabId":true})", "true"},
      {"https://x/s", R"({"tabId":false,"tab_id":7})", "7"},
      {"https://x/s", R"({"pad":{"tabId":"inner"},"tabId":"t\u00e9\"","tab_id":1})", "t\u00e9\""},
      {"https://x/s", R"({"tabId":"a","tabId":""})", ""},
      {"https://x/s", R"({"tabId":"t1",)", ""},
      {"https://x/s", "not json", ""},
      {"https://x/s", "[1,2]", ""},
      {"https://x/s", "{}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.service._extract_tab_id(c.url, c.body), c.expected) << c.url << " " << c.body;
  }
}
