#include "os/environment.hpp"

// clang-format off
#include <windows.h>  // first: the other Windows headers need it
#include <shlobj.h>
// clang-format on

#include <vector>

#include "os/windows/wide.hpp"

namespace os {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wname = win::widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating NUL here
  }
}

namespace {

// "C:/users/fw" and a relative value as the full native path ("C:\users\fw"), so that
// nothing built on the home mixes separators or depends on the working directory later.
std::filesystem::path full_native(const std::filesystem::path& p) {
  std::optional<std::wstring> full = win::full_path_name(p.native());
  return full ? std::filesystem::path(std::move(*full)) : p;
}

}  // namespace

std::filesystem::path home_directory() {
  if (auto h = get_env("USERPROFILE"); h && !h->empty()) return full_native(win::path_of(*h));
  PWSTR known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &known))) {
    std::filesystem::path p(known);
    ::CoTaskMemFree(known);
    return p;
  }
  if (known) ::CoTaskMemFree(known);
  if (auto d = get_env("SystemDrive"); d && !d->empty()) return win::path_of(*d + "\\");
  return std::filesystem::path(L"C:\\");
}

// Windows has no "~user": another user's profile is not found from a name.
std::optional<std::filesystem::path> user_home_directory(const std::string&) {
  return std::nullopt;
}

std::optional<std::string> message_locale() {
  const LANGID lang = ::GetUserDefaultUILanguage();
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (lang == 0 ||
      ::LCIDToLocaleName(MAKELCID(lang, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) == 0) {
    return std::nullopt;
  }
  return win::narrow(name);
}

bool is_superuser() { return false; }

// "~", "~\x" and "~/x" use the current user's home; "~user" is left to the lookup, which
// knows nobody on Windows, so it stays as it is.
std::string expand_tilde(const std::string& text, const HomeLookup& home_of) {
  if (text.empty() || text[0] != '~') return text;
  const auto sep = text.find_first_of("/\\");
  const std::string user = text.substr(1, sep == std::string::npos ? std::string::npos : sep - 1);
  const std::string rest = sep == std::string::npos ? std::string() : text.substr(sep);
  const std::optional<std::filesystem::path> home = home_of(user);
  if (!home) return text;
  return win::text_of(*home) + rest;
}

}  // namespace os
