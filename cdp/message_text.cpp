#include "cdp/message_text.hpp"

#include <charconv>

namespace cdp {

std::optional<std::string> lone_surrogates_as_wtf8(std::string_view text) {
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const int v = hex4(i);
    if (v < 0) {
      ++i;  // another escape: skip its second character
      continue;
    }
    const bool high = v >= 0xD800 && v <= 0xDBFF;
    const bool low = v >= 0xDC00 && v <= 0xDFFF;
    if (high) {
      const int next = hex4(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a pair: fine as it is
        continue;
      }
    }
    if (!high && !low) {
      i += 5;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    copied = i + 6;
    i += 5;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::optional<std::int64_t> leading_id(std::string_view text) {
  constexpr std::string_view kReplyStart = R"({"id":)";
  if (text.substr(0, kReplyStart.size()) != kReplyStart) return std::nullopt;
  std::int64_t id = 0;
  const char* first = text.data() + kReplyStart.size();
  const char* last = text.data() + text.size();
  const auto [ptr, err] = std::from_chars(first, last, id);
  if (err != std::errc{} || ptr == last || (*ptr != ',' && *ptr != '}')) return std::nullopt;
  return id;
}

}  // namespace cdp
