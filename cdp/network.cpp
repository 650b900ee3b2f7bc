#include "cdp/network.hpp"

#include <array>
#include <boost/json/serialize.hpp>
#include <cstdint>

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
