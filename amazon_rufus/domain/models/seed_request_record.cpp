#include "amazon_rufus/domain/models/seed_request_record.hpp"

#include <stdexcept>

namespace amazon_rufus::domain {
namespace {

const boost::json::value& field(const boost::json::object& obj, const char* name) {
  const auto* v = obj.if_contains(name);
  if (v == nullptr) {
    throw std::invalid_argument(std::string("seed request record: missing field ") + name);
  }
  return *v;
}

std::string text_field(const boost::json::object& obj, const char* name) {
  const auto& v = field(obj, name);
  if (!v.is_string()) {
    throw std::invalid_argument(std::string("seed request record: field ") + name + " is not text");
  }
  return std::string(v.get_string());
}

}  // namespace

boost::json::object SeedRequestRecord::to_json() const {
  boost::json::object headers;
  for (const auto& [name, value] : request_headers) headers[name] = value;
  boost::json::object out;
  out["request_url"] = request_url;
  out["request_headers"] = std::move(headers);
  out["request_body"] = request_body;
  out["page_url"] = page_url;
  out["tab_id"] = tab_id;
  out["asin"] = asin;
  out["country"] = country;
  out["captured_at"] = captured_at;
  return out;
}

SeedRequestRecord SeedRequestRecord::from_json(const boost::json::value& json) {
  const auto* obj = json.if_object();
  if (obj == nullptr) throw std::invalid_argument("seed request record: not a JSON object");
  SeedRequestRecord r;
  r.request_url = text_field(*obj, "request_url");
  const auto* headers = field(*obj, "request_headers").if_object();
  if (headers == nullptr) {
    throw std::invalid_argument("seed request record: field request_headers is not an object");
  }
  for (const auto& kv : *headers) {
    if (!kv.value().is_string()) {
      throw std::invalid_argument("seed request record: a header value is not text");
    }
    r.request_headers.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  r.request_body = text_field(*obj, "request_body");
  r.page_url = text_field(*obj, "page_url");
  r.tab_id = text_field(*obj, "tab_id");
  r.asin = text_field(*obj, "asin");
  r.country = text_field(*obj, "country");
  const auto& at = field(*obj, "captured_at");
  if (at.is_int64()) {
    r.captured_at = at.get_int64();
  } else if (at.is_uint64() && at.get_uint64() <= INT64_MAX) {
    r.captured_at = static_cast<std::int64_t>(at.get_uint64());
  } else {
    throw std::invalid_argument("seed request record: field captured_at is not an integer");
  }
  return r;
}

}  // namespace amazon_rufus::domain
