#include "os/windows/wide.hpp"

// clang-format off
#include <windows.h>  // first: the other Windows headers need it
#include <sddl.h>
// clang-format on

#include <memory>
#include <vector>

namespace os::win {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int len = static_cast<int>(s.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), len, w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int len = static_cast<int>(w.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), len, s.data(), n, nullptr, nullptr);
  return s;
}

bool is_executable_image_name(std::wstring_view path) {
  const auto slash = path.find_last_of(L"\\/");
  std::wstring_view name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.remove_suffix(1);
  if (name.find(L':') != std::wstring_view::npos || name.size() < 5) return false;
  const std::wstring_view ext = name.substr(name.size() - 4);
  auto same = [&](const wchar_t* want) {
    return ::CompareStringOrdinal(ext.data(), 4, want, 4, TRUE) == CSTR_EQUAL;
  };
  return same(L".exe") || same(L".com");
}

std::optional<std::wstring> full_path_name(const std::wstring& path) {
  DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::nullopt;
  full.resize(n);
  return full;
}

std::wstring api_path(const std::filesystem::path& path) {
  const std::wstring& in = path.native();
  if (in.empty()) return in;
  const std::optional<std::wstring> made = full_path_name(in);
  if (!made) return in;
  const std::wstring& full = *made;
  if (full.rfind(L"\\\\.\\", 0) == 0) return in;  // a device: the caller's own words reach it
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

bool same_text(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view last_component(std::wstring_view path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_reserved_device_name(std::wstring_view name) {
  std::wstring_view base = name.substr(0, name.find_first_of(L".:"));
  while (!base.empty() && (base.back() == L' ' || base.back() == L'.')) base.remove_suffix(1);
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (same_text(base, device)) return true;
  }
  if (base.size() != 4) return false;
  const wchar_t digit = base[3];
  const bool numbered =
      (digit >= L'0' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
  return numbered && (same_text(base.substr(0, 3), L"COM") || same_text(base.substr(0, 3), L"LPT"));
}

DWORD output_name_refusal(std::wstring_view full_path, DWORD attributes) {
  std::wstring_view name = last_component(full_path);
  while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.remove_suffix(1);
  if (is_reserved_device_name(name)) {
    // The device itself ("NUL", "CON") is written into as a stream; with more to its name
    // it is no file either.
    const std::wstring_view base = name.substr(0, name.find_first_of(L".:"));
    if (base.size() != name.size()) return ERROR_INVALID_NAME;
    return 0;
  }
  if (name.find(L':') != std::wstring_view::npos) return ERROR_INVALID_NAME;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

bool is_link(DWORD attributes, DWORD reparse_tag) {
  // No tag (one that could not be read, or Wine's view of a host link): taken for a link.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag));
}

std::system_error last_error(const std::string& what, DWORD code) {
  return std::system_error(static_cast<int>(code), std::system_category(), what);
}

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};

// The current user's SID as SDDL text ("S-1-5-21-...").
std::wstring current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    throw last_error("OpenProcessToken");
  }
  std::unique_ptr<void, HandleCloser> token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (!::GetTokenInformation(raw, TokenUser, buf.data(), size, &size)) {
    throw last_error("GetTokenInformation");
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) throw last_error("ConvertSidToStringSidW");
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity() {
  // P: protected (no inherited entries); one entry: full access for the user, inherited by
  // what is created inside a directory (OICI).
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + current_user_sid() + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
    throw last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_) ::LocalFree(descriptor_);
}

}  // namespace os::win
