#pragma once

// UTF-8 text to and from the UTF-16 of the Windows API, and the few Win32 helpers that the
// Windows files of os/ share. Only os/windows/*.cpp and the Windows tests include this.

#include <windows.h>

#include <filesystem>
#include <optional>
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

// The errno value that a Windows error code stands for where the tool words it itself (no
// such file, access denied, disk full, ...); 0 for the others.
int errno_counterpart(unsigned long code);

// What GetFullPathNameW makes of `path`: full, relative to the working directory, '/' read
// as '\'. Nothing when it fails.
std::optional<std::wstring> full_path_name(const std::wstring& path);

// A path as it is handed to the file API: full, and in the "\\?\" form ("\\?\C:\...",
// "\\?\UNC\server\share\...") that has no MAX_PATH limit. A device ("NUL", "CON",
// "\\.\pipe\x") and a path already in that form stay as they are written.
std::wstring api_path(const std::filesystem::path& path);

// Why an output must not be written to the name `full_path` (its last component) whose
// entry has `attributes` (INVALID_FILE_ATTRIBUTES when there is none): a reserved device
// name with an extension or a stream ("nul.json", "COM1.txt", "aux.json:x") reaches the
// device, not a file, on many Windows versions; an alternate data stream ("x.json:s") cannot
// be renamed into place; a read-only file cannot be replaced. 0 when none of these.
DWORD output_name_refusal(std::wstring_view full_path, DWORD attributes);

// Whether `name` (one path component) is a reserved device name by itself, with an
// extension, or followed by a stream name: CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with the
// digits ¹ ² ³), CONIN$, CONOUT$, in any case, trailing dots and blanks ignored.
bool is_reserved_device_name(std::wstring_view name);

// Whether an entry with these attributes and reparse tag is a link: a reparse point whose
// tag names another entry (symbolic links, junctions and mount points, WSL's links). Other
// reparse points (cloud-file and deduplication placeholders) are the file or directory they
// stand for. A reparse point without a tag (0: it could not be read) counts as a link.
bool is_link(DWORD attributes, DWORD reparse_tag);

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
