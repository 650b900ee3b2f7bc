#include "cdp/network.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <system_error>

namespace cdp::network {
namespace json = boost::json;

std::optional<std::string> base64_decode(std::string_view text) {
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = table[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

std::string to_utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    std::uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

automation::Headers fold_headers(const json::object& headers) {
  automation::Headers out;
  out.reserve(headers.size());
  for (const auto& kv : headers) {
    std::string name(kv.key());
    for (char& ch : name) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    std::string value =
        kv.value().is_string() ? std::string(kv.value().as_string()) : json::serialize(kv.value());
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string> inline_body(const json::object& request) {
  if (const json::value* entries = request.if_contains("postDataEntries");
      entries && entries->is_array() && !entries->as_array().empty()) {
    std::string bytes;
    bool ok = true;
    bool any = false;
    for (const auto& e : entries->as_array()) {
      const json::value* b = e.is_object() ? e.as_object().if_contains("bytes") : nullptr;
      if (!b) continue;  // an entry without bytes (a file part) adds nothing
      std::optional<std::string> part =
          b->is_string() ? base64_decode(b->as_string()) : std::nullopt;
      if (!part) {
        ok = false;
        break;
      }
      bytes += *part;
      any = true;
    }
    if (ok && any) return to_utf8_text(bytes);
  }
  if (const json::value* pd = request.if_contains("postData"); pd && pd->is_string()) {
    return std::string(pd->as_string());
  }
  return std::nullopt;
}

}  // namespace cdp::network

namespace cdp::network {
namespace {

// A basic_parser handler that keeps only the fields of RequestEvent and gives up (unusual)
// on anything the general path would read differently.
class RequestEventReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit RequestEventReader(RequestEvent& out) : out_(out) {}
  bool unusual() const { return unusual_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (place() != kOther) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (place() != kOther) key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (place() != kOther) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (place() == kOther) return true;
    text_.append(s.data(), s.size());
    const bool ok = string_value(ec);
    text_.clear();
    return ok;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return other_value(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    return other_value(ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) { return other_value(ec); }
  bool on_bool(bool b, json::error_code& ec) {
    if (place() == kRequest && key_ == "hasPostData") {
      if (!once(kSeenHasPostData, ec)) return false;
      out_.has_post_data = b;
      return next_key();
    }
    return other_value(ec);
  }
  bool on_null(json::error_code& ec) { return other_value(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum Place : std::uint8_t { kDocument, kTop, kParams, kRequest, kHeaders, kOther };
  enum Seen : std::uint16_t {
    kSeenParams = 1 << 0,
    kSeenRequest = 1 << 1,
    kSeenHeaders = 1 << 2,
    kSeenSession = 1 << 3,
    kSeenRequestId = 1 << 4,
    kSeenUrl = 1 << 5,
    kSeenFragment = 1 << 6,
    kSeenMethod = 1 << 7,
    kSeenPostData = 1 << 8,
    kSeenHasPostData = 1 << 9,
  };
  static constexpr int kTracked = 5;  // depths whose place is kept; deeper is kOther

  Place place() const { return depth_ < kTracked ? places_[depth_] : kOther; }

  bool give_up(json::error_code& ec) {
    unusual_ = true;
    ec = std::make_error_code(std::errc::operation_canceled);
    return false;
  }
  bool once(Seen what, json::error_code& ec) {
    if (seen_ & what) return give_up(ec);
    seen_ |= what;
    return true;
  }
  bool next_key() {
    key_.clear();
    return true;
  }

  bool open(bool object, json::error_code& ec) {
    Place child = kOther;
    switch (place()) {
      case kDocument:
        child = object ? kTop : kOther;
        break;
      case kTop:
        if (key_ == "params") {
          if (!object || !once(kSeenParams, ec)) return give_up(ec);
          child = kParams;
        } else if (key_ == "id" || key_ == "sessionId") {
          return give_up(ec);
        }
        break;
      case kParams:
        if (key_ == "request") {
          if (!object || !once(kSeenRequest, ec)) return give_up(ec);
          child = kRequest;
        } else if (key_ == "requestId") {
          return give_up(ec);
        }
        break;
      case kRequest:
        if (key_ == "headers") {
          if (!object || !once(kSeenHeaders, ec)) return give_up(ec);
          child = kHeaders;
        } else if (key_ == "url" || key_ == "urlFragment" || key_ == "method" ||
                   key_ == "postData" || key_ == "hasPostData" || key_ == "postDataEntries") {
          return give_up(ec);
        }
        break;
      case kHeaders:
        return give_up(ec);  // a header value that is not a string
      case kOther:
        break;
    }
    next_key();
    ++depth_;
    if (depth_ < kTracked) places_[depth_] = child;
    return true;
  }

  bool close() {
    --depth_;
    return next_key();
  }

  bool string_value(json::error_code& ec) {
    switch (place()) {
      case kTop:
        if (key_ == "sessionId") {
          if (!once(kSeenSession, ec)) return false;
          out_.session_id = std::move(text_);
        } else if (key_ == "id" || key_ == "params") {
          return give_up(ec);
        }
        break;
      case kParams:
        if (key_ == "requestId") {
          if (!once(kSeenRequestId, ec)) return false;
          out_.request_id = std::move(text_);
        } else if (key_ == "request") {
          return give_up(ec);
        }
        break;
      case kRequest:
        if (key_ == "url") {
          if (!once(kSeenUrl, ec)) return false;
          out_.url = std::move(text_);
        } else if (key_ == "urlFragment") {
          if (!once(kSeenFragment, ec)) return false;
          out_.url_fragment = std::move(text_);
        } else if (key_ == "method") {
          if (!once(kSeenMethod, ec)) return false;
          out_.method = std::move(text_);
        } else if (key_ == "postData") {
          if (!once(kSeenPostData, ec)) return false;
          out_.post_data = std::move(text_);
        } else if (key_ == "headers" || key_ == "hasPostData" || key_ == "postDataEntries") {
          return give_up(ec);
        }
        break;
      case kHeaders: {
        std::string name = key_;
        for (char& ch : name) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        // Names that fold together: the general path decides which one is kept.
        for (const auto& h : out_.headers) {
          if (h.first == name) return give_up(ec);
        }
        out_.headers.emplace_back(std::move(name), std::move(text_));
        break;
      }
      default:
        break;
    }
    return next_key();
  }

  // A number, bool or null: fine wherever nothing is read.
  bool other_value(json::error_code& ec) {
    switch (place()) {
      case kTop:
        if (key_ == "id" || key_ == "sessionId" || key_ == "params") return give_up(ec);
        break;
      case kParams:
        if (key_ == "requestId" || key_ == "request") return give_up(ec);
        break;
      case kRequest:
        if (key_ == "url" || key_ == "urlFragment" || key_ == "method" || key_ == "postData" ||
            key_ == "hasPostData" || key_ == "headers" || key_ == "postDataEntries") {
          return give_up(ec);
        }
        break;
      case kHeaders:
        return give_up(ec);
      default:
        break;
    }
    return next_key();
  }

  RequestEvent& out_;
  bool unusual_ = false;
  int depth_ = 0;
  Place places_[kTracked] = {kDocument, kOther, kOther, kOther, kOther};
  std::uint16_t seen_ = 0;
  std::string key_;
  std::string text_;
};

}  // namespace

ReadResult read_request_event(std::string_view message, RequestEvent& out) {
  json::basic_parser<RequestEventReader> parser(json::parse_options{}, out);
  json::error_code ec;
  const std::size_t n = parser.write_some(false, message.data(), message.size(), ec);
  if (parser.handler().unusual()) return ReadResult::unusual;
  if (ec || !parser.done() || n != message.size()) return ReadResult::malformed;
  return ReadResult::ok;
}

}  // namespace cdp::network
