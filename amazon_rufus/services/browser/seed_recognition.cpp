#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "amazon_rufus/domain/exceptions/errors.hpp"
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

// The text of the numbers that are members of the top-level object, by key (the last one
// of a repeated key, as the parsed value keeps it). Boost.JSON reads an integer beyond 64
// bits as a double; its text is what the body wrote.
class TopLevelNumberText {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  std::map<std::string, std::string, std::less<>> numbers;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return begin(false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return end(); }
  bool on_object_begin(boost::system::error_code&) { return begin(true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return end(); }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return other();
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (at_top()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (at_top()) {
      key_.append(s.data(), s.size());
      current_key_ = std::move(key_);
      key_.clear();
    }
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return number(s);
  }
  bool on_bool(bool, boost::system::error_code&) { return other(); }
  bool on_null(boost::system::error_code&) { return other(); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool at_top() const { return depth_ == 1 && top_is_object_; }
  bool begin(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (at_top()) numbers.erase(current_key_);  // a container replaces an earlier number
    ++depth_;
    return true;
  }
  bool end() {
    --depth_;
    return true;
  }
  bool number(boost::json::string_view last) {
    number_.append(last.data(), last.size());
    if (at_top()) numbers[current_key_] = std::move(number_);
    number_.clear();
    return true;
  }
  bool other() {
    if (at_top()) numbers.erase(current_key_);
    return true;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
  std::string current_key_;
  std::string number_;
};

// The integer text of a top-level member as the body wrote it, or "" when it is not one.
std::string integer_text(std::string_view body, std::string_view key) {
  boost::json::basic_parser<TopLevelNumberText> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return "";
  const auto& numbers = parser.handler().numbers;
  auto it = numbers.find(key);
  if (it == numbers.end()) return "";
  if (it->second.find_first_of(".eE") != std::string::npos) return "";
  return it->second;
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
  std::string_view key = "tabId";
  const boost::json::value* v = obj->if_contains(key);
  if (is_empty_value(v)) v = obj->if_contains(key = "tab_id");
  if (is_empty_value(v)) return "";
  // An integer too large for 64 bits came back as a double: its digits as written.
  if (v->is_double()) {
    if (std::string digits = integer_text(request_body, key); !digits.empty()) return digits;
  }
  return value_text(*v);
}

automation::Page::RequestHandler BrowserAttachService::make_request_handler(
    std::shared_ptr<CapturedList> captured, std::string asin, std::string country,
    std::string page_url, const std::shared_ptr<automation::Page>& page) {
  std::weak_ptr<automation::Page> weak_page = page;
  return [this, captured = std::move(captured), asin = std::move(asin),
          country = std::move(country), page_url = std::move(page_url),
          weak_page](const std::shared_ptr<automation::Request>& request) {
    if (captured->settled() || !request) return;
    std::string request_url = request->url().value_or("");
    if (request_url.find(kStreamingPath) == std::string::npos) return;

    std::optional<std::string> body;
    try {
      body = request->post_data();
    } catch (const automation::Error&) {
      // Not a request without a body: "{}" would hide that the capture is incomplete.
      captured->body_failure = std::current_exception();
      captured->body_failure_url = std::move(request_url);
      return;
    }
    SeedRequestRecord record;
    record.request_url = std::move(request_url);
    if (auto headers = request->headers()) record.request_headers = std::move(*headers);
    record.request_body = std::move(body).value_or("");
    if (record.request_body.empty()) record.request_body = "{}";
    if (auto p = weak_page.lock()) record.page_url = p->url().value_or("");
    if (record.page_url.empty()) record.page_url = page_url;
    record.tab_id = _extract_tab_id(record.request_url, record.request_body);
    record.asin = text::trim_upper(asin);
    record.country = text::trim_upper(country);
    record.captured_at = static_cast<std::int64_t>(std::trunc(seams_.clock->wall() * 1000.0));
    // Built in full before the append, so a failure above leaves the list empty.
    captured->push_back(std::move(record));
  };
}

void CapturedList::throw_body_failure() const {
  if (!body_failure) return;
  throw domain::DomainError(
      "已看到 /rufus/cl/streaming 请求，但浏览器未能交出它的请求体，无法记录: " + body_failure_url,
      body_failure);
}

}  // namespace amazon_rufus::services
