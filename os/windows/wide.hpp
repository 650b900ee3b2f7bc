#pragma once

// UTF-8 text to and from the UTF-16 of the Windows API, and the few Win32 helpers that the
// Windows files of os/ share. Only os/windows/*.cpp and the Windows tests include this.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace os::win {

// Invalid UTF-8 becomes U+FFFD; invalid UTF-16 (a lone surrogate) becomes U+FFFD too.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);

inline std::filesystem::path path_of(std::string_view utf8) { return widen(utf8); }
inline std::string text_of(const std::filesystem::path& p) { return narrow(p.native()); }

// Whether `path` names an executable image by its name: its last component, without the
// trailing dots and blanks that Windows drops, ends in ".exe" or ".com" and names no
// alternate data stream. CreateProcessW hands any other name (".bat", ".cmd") to cmd.exe,
// which reads the whole command line again as commands.
bool is_executable_image_name(std::wstring_view path);

// Appends one argument as CommandLineToArgvW (and the C runtime) reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg);

// GetLastError() (or `code`) as a std::system_error naming `what`.
std::system_error last_error(const std::string& what, DWORD code = ::GetLastError());

// A security descriptor whose DACL gives the current user full access and nobody else any,
// and that takes nothing from the parent's inheritable entries.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR descriptor() { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace os::win
