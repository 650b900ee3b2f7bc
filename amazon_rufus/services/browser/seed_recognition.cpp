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

std::string double_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A top-level member of the body as the parser reported it.
struct Member {
  enum Kind { absent, string, int64, uint64, double_, boolean, null, container } kind = absent;
  std::string text;     // a string's value, or a number as the body wrote it
  std::int64_t i = 0;   // int64
  std::uint64_t u = 0;  // uint64
  double d = 0;         // double_
  bool b = false;       // boolean
  bool empty_container = false;
};

// Reads the top-level "tabId" and "tab_id" members of a body without building its
// document: a body may be tens of megabytes, and nothing else of it is needed. The last
// of a repeated key counts, as in a parsed value.
class TabIdMembers {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Member tab_id_camel;  // "tabId"
  Member tab_id_snake;  // "tab_id"
  bool top_is_object = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return begin(false); }
  bool on_array_end(std::size_t n, boost::system::error_code&) { return end(n); }
  bool on_object_begin(boost::system::error_code&) { return begin(true); }
  bool on_object_end(std::size_t n, boost::system::error_code&) { return end(n); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (target_at_top()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!target_at_top()) return true;
    text_.append(s.data(), s.size());
    *target_ = Member{.kind = Member::string, .text = std::move(text_)};
    text_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (at_top()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (!at_top()) return true;
    key_.append(s.data(), s.size());
    target_ = key_ == "tabId" ? &tab_id_camel : key_ == "tab_id" ? &tab_id_snake : nullptr;
    key_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    if (target_at_top()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, boost::json::string_view s, boost::system::error_code&) {
    return number(Member{.kind = Member::int64, .i = v}, s);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view s, boost::system::error_code&) {
    return number(Member{.kind = Member::uint64, .u = v}, s);
  }
  bool on_double(double v, boost::json::string_view s, boost::system::error_code&) {
    return number(Member{.kind = Member::double_, .d = v}, s);
  }
  bool on_bool(bool v, boost::system::error_code&) {
    if (target_at_top()) *target_ = Member{.kind = Member::boolean, .b = v};
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (target_at_top()) *target_ = Member{.kind = Member::null};
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool at_top() const { return depth_ == 1 && top_is_object; }
  bool target_at_top() const { return at_top() && target_; }
  bool begin(bool object) {
    if (depth_ == 0) top_is_object = object;
    if (target_at_top()) {
      container_ = target_;
      *container_ = Member{.kind = Member::container};
    }
    ++depth_;
    return true;
  }
  bool end(std::size_t n) {
    --depth_;
    if (at_top() && container_) {
      container_->empty_container = n == 0;
      container_ = nullptr;
    }
    return true;
  }
  bool number(Member m, boost::json::string_view last) {
    if (!target_at_top()) return true;
    text_.append(last.data(), last.size());
    m.text = std::move(text_);
    text_.clear();
    *target_ = std::move(m);
    return true;
  }

  int depth_ = 0;
  Member* target_ = nullptr;     // the member whose value comes next, at the top level
  Member* container_ = nullptr;  // the member whose container is open
  std::string key_;
  std::string text_;
};

bool is_empty_member(const Member& m) {
  switch (m.kind) {
    case Member::absent:
    case Member::null:
      return true;
    case Member::string:
      return m.text.empty();
    case Member::int64:
      return m.i == 0;
    case Member::uint64:
      return m.u == 0;
    case Member::double_:
      return m.d == 0.0;
    case Member::boolean:
      return !m.b;
    case Member::container:
      return m.empty_container;
  }
  return true;
}

// Whether a request without a body the browser handed over still said it had one: a
// Content-Length above 0, a Content-Type or a Transfer-Encoding header, or (no
// Content-Length at all) a method that sends a body. A fetch with a stream body shows
// only its method.
bool says_it_has_body(const SeedRequestRecord::HeaderList& headers,
                      const automation::Request& request) {
  bool typed = false;
  for (const auto& [name, value] : headers) {
    const std::string key = text::to_lower(name);
    if (key == "content-length") return text::trim(value) != "0";
    if (key == "content-type" || key == "transfer-encoding") typed = true;
  }
  if (typed) return true;
  const std::string method = text::to_upper(request.method().value_or(""));
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::string BrowserAttachService::_extract_tab_id(std::string_view request_url,
                                                  std::string_view request_body) const {
  constexpr std::string_view marker = "tabId=";
  if (auto pos = request_url.find(marker); pos != std::string_view::npos) {
    auto rest = request_url.substr(pos + marker.size());
    return std::string(rest.substr(0, rest.find('&')));
  }
  boost::json::basic_parser<TabIdMembers> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  parser.write_some(false, request_body.data(), request_body.size(), ec);
  if (ec || !parser.handler().top_is_object) return "";
  std::string_view key = "tabId";
  const Member* m = &parser.handler().tab_id_camel;
  if (is_empty_member(*m)) m = &parser.handler().tab_id_snake, key = "tab_id";
  if (is_empty_member(*m)) return "";
  switch (m->kind) {
    case Member::string:
      return m->text;
    case Member::int64:
      return std::to_string(m->i);
    case Member::uint64:
      return std::to_string(m->u);
    case Member::double_:
      // An integer too large for 64 bits is read as a double: its digits as written.
      if (m->text.find_first_of(".eE") == std::string::npos) return m->text;
      return double_text(m->d);
    case Member::boolean:
      return "true";
    default:
      break;
  }
  // A non-empty array or object, in its JSON form: only then is the document built.
  boost::json::value body = boost::json::parse(request_body, ec);
  const auto* obj = body.if_object();
  const boost::json::value* v = obj ? obj->if_contains(key) : nullptr;
  return v ? boost::json::serialize(*v) : "";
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
    const bool withheld =
        record.request_body.empty() && says_it_has_body(record.request_headers, *request);
    if (record.request_body.empty()) record.request_body = "{}";
    if (auto p = weak_page.lock()) record.page_url = p->url().value_or("");
    if (record.page_url.empty()) record.page_url = page_url;
    record.tab_id = _extract_tab_id(record.request_url, record.request_body);
    record.asin = text::trim_upper(asin);
    record.country = text::trim_upper(country);
    record.captured_at = static_cast<std::int64_t>(std::trunc(seams_.clock->wall() * 1000.0));
    // Built in full before the append, so a failure above leaves the list empty.
    captured->push_back(std::move(record));
    captured->body_not_handed_over = withheld;
  };
}

void CapturedList::tell_body_not_handed_over(const OnNotice& on_notice) const {
  if (!body_not_handed_over || empty() || !on_notice) return;
  const std::string& url = front().request_url;
  on_notice(Notice{.kind = Notice::Kind::body_not_handed_over,
                   .subject = url.substr(0, url.find_first_of("?#"))});
}

void CapturedList::throw_body_failure() const {
  if (!body_failure) return;
  throw domain::DomainError(
      "已看到 /rufus/cl/streaming 请求，但浏览器未能交出它的请求体，无法记录: " + body_failure_url,
      body_failure);
}

}  // namespace amazon_rufus::services
