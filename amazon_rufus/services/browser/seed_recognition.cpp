#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "amazon_rufus/services/browser/text.hpp"

namespace amazon_rufus::services {
namespace {

constexpr std::string_view kStreamingPath = "/rufus/cl/streaming";

// JSON truthiness: null, false, 0, "", [] and {} are empty.
bool is_empty_value(const boost::json::value* v) {
  if (v == nullptr) return true;
  switch (v->kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return !v->get_bool();
    case boost::json::kind::int64:
      return v->get_int64() == 0;
    case boost::json::kind::uint64:
      return v->get_uint64() == 0;
    case boost::json::kind::double_:
      return v->get_double() == 0.0;
    case boost::json::kind::string:
      return v->get_string().empty();
    case boost::json::kind::array:
      return v->get_array().empty();
    case boost::json::kind::object:
      return v->get_object().empty();
  }
  return true;
}

std::string double_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string value_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return double_text(v.get_double());
    default:
      return boost::json::serialize(v);
  }
}

}  // namespace

std::string BrowserAttachService::_extract_tab_id(std::string_view request_url,
                                                  std::string_view request_body) const {
  constexpr std::string_view marker = "tabId=";
  if (auto pos = request_url.find(marker); pos != std::string_view::npos) {
    auto rest = request_url.substr(pos + marker.size());
    return std::string(rest.substr(0, rest.find('&')));
  }
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(request_body, ec);
  if (ec) return "";
  const auto* obj = body.if_object();
  if (obj == nullptr) return "";
  const boost::json::value* v = obj->if_contains("tabId");
  if (is_empty_value(v)) v = obj->if_contains("tab_id");
  if (is_empty_value(v)) return "";
  return value_text(*v);
}

automation::Page::RequestHandler BrowserAttachService::make_request_handler(
    std::shared_ptr<CapturedList> captured, std::string asin, std::string country,
    std::string page_url, const std::shared_ptr<automation::Page>& page) {
  std::weak_ptr<automation::Page> weak_page = page;
  return [this, captured = std::move(captured), asin = std::move(asin),
          country = std::move(country), page_url = std::move(page_url),
          weak_page](const std::shared_ptr<automation::Request>& request) {
    if (!captured->empty() || !request) return;
    std::string request_url = request->url().value_or("");
    if (request_url.find(kStreamingPath) == std::string::npos) return;

    SeedRequestRecord record;
    record.request_url = std::move(request_url);
    if (auto headers = request->headers()) record.request_headers = std::move(*headers);
    record.request_body = request->post_data().value_or("");
    if (record.request_body.empty()) record.request_body = "{}";
    std::string current;
    if (auto p = weak_page.lock()) current = p->url().value_or("");
    record.page_url = current.empty() ? page_url : std::move(current);
    record.tab_id = _extract_tab_id(record.request_url, record.request_body);
    record.asin = text::trim_upper(asin);
    record.country = text::trim_upper(country);
    record.captured_at = static_cast<std::int64_t>(std::trunc(seams_.clock->wall() * 1000.0));
    // Built in full before the append, so a failure above leaves the list empty.
    captured->push_back(std::move(record));
  };
}

}  // namespace amazon_rufus::services
