// Text on Windows without ICU: the NLS case mapping of the invariant locale with linguistic
// casing (LCMapStringEx), which every Windows since Vista has and Wine implements, and
// Unicode's White_Space property, a fixed list of 25 code points, all in the BMP.

#include "os/text.hpp"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "os/windows/wide.hpp"

namespace os::text {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using win::narrow;
using win::widen;

bool is_white_space(wchar_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::wstring map_case(std::wstring_view w, DWORD flags) {
  if (w.empty()) return {};
  flags |= LCMAP_LINGUISTIC_CASING;
  const int len = static_cast<int>(w.size());
  int n =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, w.data(), len, nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) throw std::runtime_error("LCMapStringEx failed");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, w.data(), len, out.data(), n, nullptr, nullptr,
                      0);
  if (n <= 0) throw std::runtime_error("LCMapStringEx failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The few mappings of the root locale that take more than one UTF-16 unit to another or
// depend on context, which NLS maps one to one: capital I with dot above lowers to "i"
// followed by a combining dot above; capital sigma at the end of a word lowers to final
// sigma.
std::wstring full_lower(std::wstring_view w) {
  std::wstring mapped = map_case(w, LCMAP_LOWERCASE);
  if (mapped.size() != w.size()) return mapped;  // nothing to line up with; keep NLS's answer
  std::wstring out;
  out.reserve(mapped.size());
  auto is_cased_letter = [](wchar_t c) { return ::IsCharAlphaW(c) != 0; };
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == 0x0130) {
      out += L'i';
      out += static_cast<wchar_t>(0x0307);
    } else if (w[i] == 0x03A3) {
      const bool after_letter = i > 0 && is_cased_letter(w[i - 1]);
      const bool before_letter = i + 1 < w.size() && is_cased_letter(w[i + 1]);
      out += static_cast<wchar_t>(after_letter && !before_letter ? 0x03C2 : 0x03C3);
    } else {
      out += mapped[i];
    }
  }
  return out;
}

// Upper case letters that become two: sharp s and the ligatures of Latin's alphabetic
// presentation forms, which NLS leaves alone.
std::wstring full_upper(std::wstring_view w) {
  std::wstring mapped = map_case(w, LCMAP_UPPERCASE);
  if (mapped.size() != w.size()) return mapped;
  std::wstring out;
  out.reserve(mapped.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    switch (w[i]) {
      case 0x00DF:
        out += L"SS";
        break;
      case 0xFB00:
        out += L"FF";
        break;
      case 0xFB01:
        out += L"FI";
        break;
      case 0xFB02:
        out += L"FL";
        break;
      case 0xFB03:
        out += L"FFI";
        break;
      case 0xFB04:
        out += L"FFL";
        break;
      case 0xFB05:
      case 0xFB06:
        out += L"ST";
        break;
      default:
        out += mapped[i];
    }
  }
  return out;
}

}  // namespace

std::string trim(std::string_view s) {
  if (is_ascii(s)) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && is_white_space(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && is_white_space(static_cast<unsigned char>(s[end - 1]))) --end;
    return std::string(s.substr(begin, end - begin));
  }
  const std::wstring w = widen(s);
  std::size_t begin = 0, end = w.size();
  while (begin < end && is_white_space(w[begin])) ++begin;
  while (end > begin && is_white_space(w[end - 1])) --end;
  return narrow(std::wstring_view(w).substr(begin, end - begin));
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return narrow(full_lower(widen(s)));
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return narrow(full_upper(widen(s)));
}

}  // namespace os::text
