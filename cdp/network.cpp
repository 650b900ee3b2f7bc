#include "cdp/network.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstring>
#include <system_error>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cdp::network {
namespace json = boost::json;

namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

// Each byte's value as a base64 digit, kNotBase64 for the bytes that are none.
const std::array<std::uint8_t, 256>& base64_digits() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kNotBase64);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

namespace {

// Decodes base64 over its own text (the bytes are never longer than their encoding).
bool base64_decode_in_place(std::string& text) {
  const auto& table = base64_digits();
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == '=') --n;
  std::size_t out = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kNotBase64) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      text[out++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits >= 6) return false;
  text.resize(out);
  return true;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text);
  if (!base64_decode_in_place(out)) return std::nullopt;
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (c < 0x80) {
    return 1;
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
  return ok ? len : 0;
}

bool is_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence(s, i, bytes.size());
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string to_utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (const std::size_t len = utf8_sequence(s, i, n)) {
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

RequestEvent request_event_of(std::string session_id, const json::object& params) {
  RequestEvent out;
  out.session_id = std::move(session_id);
  if (const json::value* id = params.if_contains("requestId"); id && id->is_string()) {
    out.request_id = std::string(id->as_string());
  }
  const json::value* rv = params.if_contains("request");
  if (!rv || !rv->is_object()) return out;
  const json::object& request = rv->as_object();
  auto text = [&](std::string_view key) -> std::string {
    const json::value* v = request.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  out.url = text("url");
  out.url_fragment = text("urlFragment");
  out.method = text("method");
  if (const json::value* h = request.if_contains("headers"); h && h->is_object()) {
    out.headers = fold_headers(h->as_object());
  }
  if (const json::value* hp = request.if_contains("hasPostData"); hp && hp->is_bool()) {
    out.has_post_data = hp->as_bool();
  }
  out.post_data = inline_body(request);
  return out;
}

std::optional<RequestEvent> parse_request_event(std::string_view message) {
  json::error_code ec;
  const json::value v = json::parse(message, ec);
  if (ec || !v.is_object() || v.get_object().contains("id")) return std::nullopt;
  const json::object& o = v.get_object();
  std::string session;
  if (const json::value* s = o.if_contains("sessionId"); s && s->is_string()) {
    session = std::string(s->as_string());
  }
  static const json::object kEmpty;
  const json::value* p = o.if_contains("params");
  return request_event_of(std::move(session), p && p->is_object() ? p->as_object() : kEmpty);
}

}  // namespace cdp::network

namespace cdp::network {
namespace {

// A basic_parser handler that keeps only the fields of RequestEvent and gives up (unusual)
// on anything the general path would read differently. What a key names is worked out
// once, when the key ends; strings nobody reads are never copied.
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
    if (place() == kOther) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    field_ = field_of(place(), key);
    // Only a header's name outlives its key (a key in pieces must not run into the next).
    if (field_ != kHeaderValue) {
      key_.clear();
    } else if (key_.empty()) {
      key_.assign(key);
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (field_ == kNone) return true;
    if (!reads_string(field_)) return give_up(ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (field_ == kNone) return true;
    if (!reads_string(field_)) return give_up(ec);
    text_.append(s.data(), s.size());
    const bool ok = string_value(ec);
    text_.clear();
    return ok;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return other_value(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return other_value(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return other_value(ec); }
  bool on_bool(bool b, json::error_code& ec) {
    if (field_ != kHasPostData) return other_value(ec);
    if (!once(kHasPostData, ec)) return false;
    out_.has_post_data = b;
    return next_key();
  }
  bool on_null(json::error_code& ec) { return other_value(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum Place : std::uint8_t { kDocument, kTop, kParams, kRequest, kHeaders, kOther };
  // What the value of the current key is. Every one but kNone and kHeaderValue is read once.
  enum Field : std::uint8_t {
    kNone,
    kId,  // a reply id: not an event
    kParamsObject,
    kSession,
    kRequestId,
    kRequestObject,
    kUrl,
    kFragment,
    kMethod,
    kPostData,
    kHasPostData,
    kHeadersObject,
    kPostDataEntries,  // left to the general path
    kHeaderValue,
    kEventMethod,  // the event's own name: a second one would make it another event
  };
  static constexpr int kTracked = 5;  // depths whose place is kept; deeper is kOther

  static Field field_of(Place place, std::string_view key) {
    switch (place) {
      case kTop:
        if (key == "params") return kParamsObject;
        if (key == "sessionId") return kSession;
        if (key == "id") return kId;
        if (key == "method") return kEventMethod;
        return kNone;
      case kParams:
        if (key == "requestId") return kRequestId;
        if (key == "request") return kRequestObject;
        return kNone;
      case kRequest:
        if (key == "url") return kUrl;
        if (key == "urlFragment") return kFragment;
        if (key == "method") return kMethod;
        if (key == "headers") return kHeadersObject;
        if (key == "postData") return kPostData;
        if (key == "hasPostData") return kHasPostData;
        if (key == "postDataEntries") return kPostDataEntries;
        return kNone;
      case kHeaders:
        return kHeaderValue;
      default:
        return kNone;
    }
  }
  static bool reads_string(Field f) {
    return f == kSession || f == kRequestId || f == kUrl || f == kFragment || f == kMethod ||
           f == kPostData || f == kHeaderValue || f == kEventMethod;
  }

  Place place() const { return depth_ < kTracked ? places_[depth_] : kOther; }

  bool give_up(json::error_code& ec) {
    unusual_ = true;
    ec = std::make_error_code(std::errc::operation_canceled);
    return false;
  }
  bool once(Field f, json::error_code& ec) {
    const auto bit = std::uint16_t(1u << f);
    if (seen_ & bit) return give_up(ec);
    seen_ |= bit;
    return true;
  }
  bool next_key() {
    key_.clear();
    field_ = kNone;
    return true;
  }

  bool open(bool object, json::error_code& ec) {
    Place child = kOther;
    if (place() == kDocument) {
      child = object ? kTop : kOther;
    } else if (field_ != kNone) {
      const Place to = field_ == kParamsObject    ? kParams
                       : field_ == kRequestObject ? kRequest
                       : field_ == kHeadersObject ? kHeaders
                                                  : kOther;
      // A container where a string, a flag or an object of ours belongs.
      if (to == kOther || !object || !once(field_, ec)) return give_up(ec);
      child = to;
      // Room for a browser's usual headers at once, instead of growing one by one.
      if (to == kHeaders) out_.headers.reserve(16);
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
    if (field_ == kHeaderValue) {
      std::string name = std::move(key_);
      for (char& ch : name) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      // Names that fold together: the general path decides which one is kept.
      for (const auto& h : out_.headers) {
        if (h.first == name) return give_up(ec);
      }
      out_.headers.emplace_back(std::move(name), std::move(text_));
      return next_key();
    }
    if (!once(field_, ec)) return false;
    switch (field_) {
      case kSession:
        out_.session_id = std::move(text_);
        break;
      case kRequestId:
        out_.request_id = std::move(text_);
        break;
      case kUrl:
        out_.url = std::move(text_);
        break;
      case kFragment:
        out_.url_fragment = std::move(text_);
        break;
      case kMethod:
        out_.method = std::move(text_);
        break;
      case kEventMethod:
        if (text_ != "Network.requestWillBeSent") return give_up(ec);
        break;
      default:  // kPostData
        out_.post_data = std::move(text_);
        break;
    }
    return next_key();
  }

  // A number, bool or null: fine wherever nothing is read.
  bool other_value(json::error_code& ec) {
    if (field_ != kNone) return give_up(ec);
    return next_key();
  }

  RequestEvent& out_;
  bool unusual_ = false;
  int depth_ = 0;
  Place places_[kTracked] = {kDocument, kOther, kOther, kOther, kOther};
  Field field_ = kNone;
  std::uint16_t seen_ = 0;
  std::string key_;  // a key in pieces, or the header name
  std::string text_;
};

}  // namespace

namespace {

// Keeps result.postData and result.base64Encoded of a reply; gives up on anything else
// where they belong, and on an error reply.
class PostDataReplyReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  PostDataReplyReader(std::string& body, std::size_t size_hint) : body_(body) {
    body_.reserve(size_hint);  // at most the message's size; only what is written is used
  }
  bool have_body = false;
  bool base64 = false;
  bool error_reply = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 2 && (key_ == kPostData || key_ == kBase64)) return fail(ec);
    if (depth_ == 1 && key_ == kResult) in_result_ = true;
    ++depth_;
    key_ = kOther;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    if (depth_ == 1) in_result_ = false;
    key_ = kOther;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0 || (depth_ == 2 && (key_ == kPostData || key_ == kBase64))) return fail(ec);
    ++depth_;
    key_ = kOther;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    key_ = kOther;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_text_.append(s.data(), s.size());
    key_ = kOther;
    if (depth_ == 1) {
      if (key_text_ == "error") {
        error_reply = true;
        return fail(ec);
      }
      if (key_text_ == "result") key_ = kResult;
    } else if (depth_ == 2 && in_result_) {
      if (key_text_ == "postData") key_ = kPostData;
      if (key_text_ == "base64Encoded") key_ = kBase64;
    }
    key_text_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!in_post_data()) return true;
    if (have_body) return fail(ec);  // a repeated key
    body_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (in_post_data()) have_body = true;
    key_ = kOther;
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool b, json::error_code& ec) {
    if (depth_ == 2 && key_ == kBase64) {
      base64 = b;
      key_ = kOther;
      return true;
    }
    return scalar(ec);
  }
  bool on_null(json::error_code& ec) { return scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum Key : std::uint8_t { kOther, kResult, kPostData, kBase64 };
  bool in_post_data() const { return depth_ == 2 && key_ == kPostData; }
  bool fail(json::error_code& ec) {
    ec = std::make_error_code(std::errc::operation_canceled);
    return false;
  }
  bool scalar(json::error_code& ec) {
    if (depth_ == 2 && (key_ == kPostData || key_ == kBase64)) return fail(ec);
    key_ = kOther;
    return true;
  }
  std::string& body_;
  int depth_ = 0;
  bool in_result_ = false;
  Key key_ = kOther;
  std::string key_text_;
};

}  // namespace

ReadResult read_post_data_reply(std::string_view message, std::string& body) {
  body.clear();
  json::basic_parser<PostDataReplyReader> parser(json::parse_options{}, body, message.size());
  json::error_code ec;
  const std::size_t n = parser.write_some(false, message.data(), message.size(), ec);
  if (parser.handler().error_reply) return ReadResult::unusual;
  if (ec || !parser.done() || n != message.size() || !parser.handler().have_body) {
    return ReadResult::malformed;
  }
  if (!parser.handler().base64) return ReadResult::ok;  // the parser checked that it is UTF-8
  if (!base64_decode_in_place(body)) return ReadResult::malformed;
  // Bytes that are no UTF-8 read as U+FFFD; valid text is kept as it is.
  if (!is_utf8(body)) body = to_utf8_text(body);
  return ReadResult::ok;
}

std::optional<std::string> read_post_data_reply(std::string_view message) {
  std::string body;
  if (read_post_data_reply(message, body) != ReadResult::ok) return std::nullopt;
  return body;
}

namespace {

// The event as the browser writes it, read in one pass without a tokenizer: no white
// space, strings of printable ASCII and simple escapes, numbers without an exponent, no
// more than kMaxDepth levels. It checks the whole text as JSON, and declines (false)
// anything else, and every shape RequestEventReader gives up on: what it reads is what
// that reader would. Declined messages go to that reader, so nothing is lost.
// With `head_only`, the method, the headers and the body are checked as they would be read but
// not copied.
class RequestEventScan {
 public:
  RequestEventScan(std::string_view message, RequestEvent& out, bool head_only = false)
      : p_(message.data()),
        end_(message.data() + message.size()),
        out_(out),
        head_only_(head_only) {}

  bool run() { return object_of(&RequestEventScan::top_member) && p_ == end_; }

 private:
  using Member = bool (RequestEventScan::*)(std::string_view key);
  static constexpr int kMaxDepth = 16;  // well inside the general parser's own limit
  enum Field : std::uint8_t {
    kEventMethod,
    kParams,
    kSession,
    kRequestId,
    kRequest,
    kUrl,
    kFragment,
    kMethod,
    kHeaders,
    kPostData,
    kHasPostData
  };

  bool peek(char c) const { return p_ != end_ && *p_ == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  bool once(Field f) {
    const auto bit = std::uint16_t(1u << f);
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }

  // Past the bytes a string holds as they are: all but '"', '\\', controls and non-ASCII.
  // Then eight at a time: in a word's mask of such bytes (exact up to the first one; a borrow
  // only marks later bytes) the lowest bit is the first of them.
  static const char* plain_run(const char* p, const char* end) {
#if defined(__SSE2__)
    // Sixteen at a time: a signed compare below 0x20 takes in the non-ASCII bytes too.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      if (const int mask = _mm_movemask_epi8(stop)) {
        return p + std::countr_zero(static_cast<unsigned>(mask));
      }
      p += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const std::uint64_t stop =
          below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | below(w, 0x20) | (w & kHigh);
      if (stop != 0) {
        if constexpr (std::endian::native != std::endian::little) break;
        return p + (std::countr_zero(stop) >> 3);
      }
      p += 8;
    }
    for (; p != end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return p;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The escape at p_ ('\\'), appended to `out` when given. Surrogates are declined.
  bool escape(std::string* out) {
    if (end_ - p_ < 2) return false;
    char c = p_[1];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u': {
        if (end_ - p_ < 6) return false;
        int v = 0;
        for (int i = 2; i < 6; ++i) {
          const int d = hex(p_[i]);
          if (d < 0) return false;
          v = v * 16 + d;
        }
        if (v >= 0xD800 && v <= 0xDFFF) return false;
        p_ += 6;
        if (!out) return true;
        if (v < 0x80) {
          out->push_back(static_cast<char>(v));
        } else if (v < 0x800) {
          out->push_back(static_cast<char>(0xC0 | (v >> 6)));
          out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
          out->push_back(static_cast<char>(0xE0 | (v >> 12)));
          out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
        return true;
      }
      default:
        return false;
    }
    p_ += 2;
    if (out) out->push_back(c);
    return true;
  }

  // A string at p_, into `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      const char* run = p_;
      p_ = plain_run(p_, end_);
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || !escape(out)) return false;
    }
  }

  // A key without escapes (the ones read are matched as they are written).
  bool plain_key(std::string_view& key) {
    if (!eat('"')) return false;
    const char* begin = p_;
    p_ = plain_run(p_, end_);
    if (!eat('"')) return false;
    key = std::string_view(begin, static_cast<std::size_t>(p_ - 1 - begin));
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
  bool number() {
    eat('-');
    if (!eat('0')) {
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (eat('.')) {
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    return !peek('e') && !peek('E');
  }

  // Any value, checked and passed over.
  bool skip() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return container('}', true);
      case '[':
        return container(']', false);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool container(char close, bool object) {
    ++p_;
    if (++depth_ > kMaxDepth) return false;
    if (!eat(close)) {
      do {
        if (object && (!string(nullptr) || !eat(':'))) return false;
        if (!skip()) return false;
      } while (eat(','));
      if (!eat(close)) return false;
    }
    --depth_;
    return true;
  }

  // An object whose members `member` reads.
  bool object_of(Member member) {
    if (!eat('{') || ++depth_ > kMaxDepth) return false;
    if (!eat('}')) {
      do {
        std::string_view key;
        if (!plain_key(key) || !eat(':') || !(this->*member)(key)) return false;
      } while (eat(','));
      if (!eat('}')) return false;
    }
    --depth_;
    return true;
  }

  bool text(Field f, std::string& into) { return once(f) && peek('"') && string(&into); }
  // A string member of the rest: copied, or only checked in a head-only pass.
  bool rest_text(Field f, std::string* into) {
    return once(f) && peek('"') && string(head_only_ ? nullptr : into);
  }
  bool object(Field f, Member member) { return once(f) && peek('{') && object_of(member); }

  bool top_member(std::string_view key) {
    if (key == "method") {
      std::string name;
      return text(kEventMethod, name) && name == "Network.requestWillBeSent";
    }
    if (key == "params") return object(kParams, &RequestEventScan::params_member);
    if (key == "sessionId") return text(kSession, out_.session_id);
    if (key == "id") return false;  // a reply
    return skip();
  }

  bool params_member(std::string_view key) {
    if (key == "requestId") return text(kRequestId, out_.request_id);
    if (key == "request") return object(kRequest, &RequestEventScan::request_member);
    return skip();
  }

  bool request_member(std::string_view key) {
    if (key == "url") return text(kUrl, out_.url);
    if (key == "urlFragment") return text(kFragment, out_.url_fragment);
    if (key == "method") return rest_text(kMethod, &out_.method);
    if (key == "postData") {
      return rest_text(kPostData, head_only_ ? nullptr : &out_.post_data.emplace());
    }
    if (key == "hasPostData") {
      if (!once(kHasPostData)) return false;
      out_.has_post_data = peek('t');
      return literal(out_.has_post_data ? "true" : "false");
    }
    if (key == "headers") {
      if (head_only_) return object(kHeaders, &RequestEventScan::header_checked);
      out_.headers.reserve(16);
      return object(kHeaders, &RequestEventScan::header_member);
    }
    if (key == "postDataEntries") return false;
    return skip();
  }

  bool header_member(std::string_view key) {
    std::string name(key);
    for (char& ch : name) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (const auto& h : out_.headers) {
      if (h.first == name) return false;
    }
    std::string value;
    if (!peek('"') || !string(&value)) return false;
    out_.headers.emplace_back(std::move(name), std::move(value));
    return true;
  }

  // As header_member declines, without copying: a name given twice, in any case. More names
  // than are kept here are left to the copying pass.
  bool header_checked(std::string_view key) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < names_seen_; ++i) {
      const std::string_view seen = names_[i];
      if (seen.size() == key.size() &&
          std::equal(seen.begin(), seen.end(), key.begin(),
                     [&](char a, char b) { return lower(a) == lower(b); })) {
        return false;
      }
    }
    if (names_seen_ == names_.size()) return false;
    names_[names_seen_++] = key;
    return peek('"') && string(nullptr);
  }

  const char* p_;
  const char* end_;
  RequestEvent& out_;
  const bool head_only_;
  int depth_ = 0;
  std::uint16_t seen_ = 0;
  std::array<std::string_view, 48> names_{};
  std::size_t names_seen_ = 0;
};

}  // namespace

ReadResult read_request_event_head(std::string_view message, RequestEvent& out) {
  if (RequestEventScan(message, out, true).run()) return ReadResult::ok;
  out = RequestEvent{};
  return ReadResult::unusual;
}

ReadResult read_request_event(std::string_view message, RequestEvent& out) {
  if (RequestEventScan(message, out).run()) return ReadResult::ok;
  out = RequestEvent{};
  json::basic_parser<RequestEventReader> parser(json::parse_options{}, out);
  json::error_code ec;
  const std::size_t n = parser.write_some(false, message.data(), message.size(), ec);
  if (parser.handler().unusual()) return ReadResult::unusual;
  if (ec || !parser.done() || n != message.size()) return ReadResult::malformed;
  return ReadResult::ok;
}

}  // namespace cdp::network
