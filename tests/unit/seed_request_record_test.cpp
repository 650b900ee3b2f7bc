#include "amazon_rufus/domain/models/seed_request_record.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "amazon_rufus/domain/exceptions/errors.hpp"

using amazon_rufus::domain::SeedRequestRecord;

TEST(SeedRequestRecord, JsonFormRoundTripsEveryField) {
  SeedRequestRecord r{
      .request_url = "https://www.amazon.co.jp/rufus/cl/streaming?tabId=タブ",
      .request_headers = {{"content-type", "application/json"}, {"x-note", "größe ✓"}},
      .request_body = R"({"q":"日本語","n":1})",
      .page_url = "https://www.amazon.co.jp/dp/B0ABCDEFGH",
      .tab_id = "タブ",
      .asin = "B0ABCDEFGH",
      .country = "JP",
      .captured_at = 1766400000123,
  };
  auto json = r.to_json();
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"request_url", "request_headers", "request_body", "page_url",
                                      "tab_id", "asin", "country", "captured_at"}));
  auto back = SeedRequestRecord::from_json(boost::json::parse(boost::json::serialize(json)));
  EXPECT_EQ(back, r);
}

TEST(SeedRequestRecord, RejectsMalformedJson) {
  for (auto text : {"[]", R"({"request_url":1})", R"({"request_url":"u"})"}) {
    EXPECT_THROW(SeedRequestRecord::from_json(boost::json::parse(text)), std::invalid_argument)
        << text;
  }
}

TEST(DomainErrors, CarryMessageAndExplicitCause) {
  using namespace amazon_rufus::domain;
  ChromeCdpUnavailableError none("无法连接 Chrome CDP: http://127.0.0.1:9222");
  EXPECT_STREQ(none.what(), "无法连接 Chrome CDP: http://127.0.0.1:9222");
  EXPECT_EQ(none.cause(), nullptr);
  auto cause = std::make_exception_ptr(std::runtime_error("refused"));
  SeedRequestNotCapturedError with("m", cause);
  EXPECT_EQ(with.cause(), cause);
  EXPECT_TRUE((std::is_base_of_v<std::runtime_error, ChromeCdpUnavailableError>));
}
