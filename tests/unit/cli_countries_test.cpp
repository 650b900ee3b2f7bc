#include <gtest/gtest.h>

#include "amazon_rufus/cli/countries.hpp"

namespace {

using mervik::cli::find_marketplace;
using mervik::cli::is_valid_asin;

TEST(CliCountries, EveryCodeMapsToItsSite) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"US", "https://www.amazon.com/"},    {"CA", "https://www.amazon.ca/"},
      {"MX", "https://www.amazon.com.mx/"}, {"BR", "https://www.amazon.com.br/"},
      {"UK", "https://www.amazon.co.uk/"},  {"GB", "https://www.amazon.co.uk/"},
      {"DE", "https://www.amazon.de/"},     {"FR", "https://www.amazon.fr/"},
      {"IT", "https://www.amazon.it/"},     {"ES", "https://www.amazon.es/"},
      {"NL", "https://www.amazon.nl/"},     {"SE", "https://www.amazon.se/"},
      {"PL", "https://www.amazon.pl/"},     {"BE", "https://www.amazon.com.be/"},
      {"TR", "https://www.amazon.com.tr/"}, {"AE", "https://www.amazon.ae/"},
      {"SA", "https://www.amazon.sa/"},     {"EG", "https://www.amazon.eg/"},
      {"IN", "https://www.amazon.in/"},     {"JP", "https://www.amazon.co.jp/"},
      {"SG", "https://www.amazon.sg/"},     {"AU", "https://www.amazon.com.au/"},
  };
  EXPECT_EQ(mervik::cli::known_country_codes().size(), table.size());
  for (const auto& [code, home] : table) {
    auto site = find_marketplace(code);
    ASSERT_TRUE(site) << code;
    EXPECT_EQ(site->code, code);
    EXPECT_EQ(site->home_url, home) << code;
  }
}

TEST(CliCountries, CodesAreCaseInsensitiveAndNormalized) {
  for (const char* given : {"us", "Us", " us ", "\tUS\n"}) {
    auto site = find_marketplace(given);
    ASSERT_TRUE(site) << given;
    EXPECT_EQ(site->code, "US");
  }
  auto gb = find_marketplace("gb");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->code, "GB");  // the code as typed, not its alias
}

TEST(CliCountries, UnknownCodesAreRejected) {
  for (const char* given : {"", "XX", "USA", "U S", "u", "\xC3\x9CS", "us\x01", "com"}) {
    EXPECT_FALSE(find_marketplace(given)) << given;
  }
}

TEST(CliCountries, ProductPageIsHomeDpAsin) {
  EXPECT_EQ(mervik::cli::product_page_url("https://www.amazon.co.jp/", "B0ABCDEF12"),
            "https://www.amazon.co.jp/dp/B0ABCDEF12");
  EXPECT_EQ(mervik::cli::product_page_url("http://127.0.0.1:5000", "B0ABCDEF12"),
            "http://127.0.0.1:5000/dp/B0ABCDEF12");
}

TEST(CliCountries, AsinIsTenAsciiLettersOrDigits) {
  for (const char* ok : {"B0ABCDEF12", "b0abcdef12", "0123456789", "ABCDEFGHIJ"}) {
    EXPECT_TRUE(is_valid_asin(ok)) << ok;
  }
  for (const char* bad : {"", "B0ABCDEF1", "B0ABCDEF123", "B0ABCDEF1 ", "B0ABC-EF12",
                          "B0ABCDEF1\xC3", "B0ABCDE\xC3\xA9", "../../etc/"}) {
    EXPECT_FALSE(is_valid_asin(bad)) << bad;
  }
}

}  // namespace
