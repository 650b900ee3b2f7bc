#include "os/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace os::text {
namespace {

icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string trim(std::string_view s) {
  icu::UnicodeString u = from_utf8(s);
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end) {
    UChar32 c = u.char32At(begin);
    if (!u_isUWhiteSpace(c)) break;
    begin += U16_LENGTH(c);
  }
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  // Keep the original bytes when nothing needed decoding (the common case).
  if (is_ascii(s))
    return std::string(
        s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
  return to_utf8(icu::UnicodeString(u, begin, end - begin));
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = from_utf8(s);
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string to_upper(std::string_view s) {
  icu::UnicodeString u = from_utf8(s);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

}  // namespace os::text
