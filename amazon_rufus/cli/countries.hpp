#pragma once

// The marketplace sites the tool knows, by country code, and the ASIN check.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervik::cli {

struct Marketplace {
  std::string code;      // upper case, as passed to the service
  std::string home_url;  // "https://www.amazon.<tld>/"
};

// Case-insensitive; surrounding ASCII blanks are ignored. Absent for an unknown code.
std::optional<Marketplace> find_marketplace(std::string_view code);

// Every accepted code, in table order ("US", "CA", ...).
std::vector<std::string> known_country_codes();

// The product page of an ASIN on a marketplace home ("<home>dp/<ASIN>").
std::string product_page_url(const std::string& home_url, const std::string& asin);

// An ASIN is exactly ten ASCII letters or digits.
bool is_valid_asin(std::string_view asin);

}  // namespace mervik::cli
