#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace amazon_rufus::domain {

// The first Rufus streaming request of a product page, as captured.
struct SeedRequestRecord {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  std::string request_url;
  HeaderList request_headers;  // header name to value, in captured order
  std::string request_body;
  std::string page_url;
  std::string tab_id;
  std::string asin;
  std::string country;
  std::int64_t captured_at = 0;  // wall-clock milliseconds since the Unix epoch

  // Keys are the field names, in field order.
  boost::json::object to_json() const;
  // Reads the form written by to_json; throws std::invalid_argument when a field is
  // missing or of the wrong type.
  static SeedRequestRecord from_json(const boost::json::value& json);

  bool operator==(const SeedRequestRecord&) const = default;
};

}  // namespace amazon_rufus::domain
