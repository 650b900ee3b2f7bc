#include "os/file_tree.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "os/windows/wide.hpp"

namespace os {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD err) {
  throw fs::filesystem_error(what, path,
                             std::error_code(static_cast<int>(err), std::system_category()));
}

// "\\?\C:\..." or "\\?\UNC\server\share\...": no MAX_PATH limit, no reinterpretation.
std::wstring long_form(const fs::path& absolute) {
  const std::wstring& p = absolute.native();
  if (p.rfind(L"\\\\?\\", 0) == 0) return p;
  if (p.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + p.substr(2);
  return L"\\\\?\\" + p;
}

// The reverse, for paths that we hand back.
fs::path short_form(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + p.substr(8));
  if (p.rfind(L"\\\\?\\", 0) == 0) return fs::path(p.substr(4));
  return fs::path(std::move(p));
}

fs::path full_path(const fs::path& p) {
  const std::wstring in = p.native();
  DWORD n = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (n == 0) fail("GetFullPathNameW", p, ::GetLastError());
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(in.c_str(), n, out.data(), nullptr);
  if (n == 0) fail("GetFullPathNameW", p, ::GetLastError());
  out.resize(n);
  return fs::path(out);
}

// The final path of an existing entry, every link and junction on the way followed.
bool final_path(const fs::path& p, fs::path& out) {
  HANDLE h =
      ::CreateFileW(long_form(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring buf(512, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  ::CloseHandle(h);
  if (n == 0 || n >= buf.size()) return false;
  buf.resize(n);
  out = short_form(std::move(buf));
  return true;
}

bool same_name(const fs::path& a, const fs::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

void remove_entry(const std::wstring& path, DWORD attrs, DWORD tag);

// The reparse tag of the entry at `path` (long form), 0 when it is no reparse point.
DWORD reparse_tag(const std::wstring& path, DWORD attrs) {
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  WIN32_FIND_DATAW data;
  HANDLE find =
      ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return 0;  // unknown: taken for a link
  ::FindClose(find);
  return data.dwReserved0;
}

// Everything inside `dir` (a real directory, in long form), then `dir` itself.
void remove_directory(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) fail("cannot list", short_form(dir), err);
  } else {
    struct Close {
      HANDLE h;
      ~Close() { ::FindClose(h); }
    } close{find};
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const DWORD tag =
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
      remove_entry(dir + L"\\" + name, data.dwFileAttributes, tag);
    } while (::FindNextFileW(find, &data));
    const DWORD err = ::GetLastError();
    if (err != ERROR_NO_MORE_FILES) fail("cannot list", short_form(dir), err);
  }
  if (!::RemoveDirectoryW(dir.c_str())) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && ::SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL) &&
        ::RemoveDirectoryW(dir.c_str())) {
      return;
    }
    fail("cannot remove", short_form(dir), err);
  }
}

// A link (symbolic link or junction, to a directory or a file) is removed itself: a
// directory link with RemoveDirectoryW, which never touches what it points to. Another
// reparse point is removed as the file or directory it stands for.
void remove_entry(const std::wstring& path, DWORD attrs, DWORD tag) {
  const bool directory = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (attrs & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (win::is_link(attrs, tag)) {
    BOOL ok = directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    // Wine shows a host's symbolic link to a directory as a directory reparse point, yet
    // removes it only as a file; Windows refuses DeleteFileW on a directory link.
    if (!ok && directory) ok = ::DeleteFileW(path.c_str());
    if (!ok) fail("cannot remove", short_form(path), ::GetLastError());
    return;
  }
  if (directory) {
    remove_directory(path);
    return;
  }
  if (!::DeleteFileW(path.c_str())) fail("cannot remove", short_form(path), ::GetLastError());
}

}  // namespace

fs::path resolve_path(const fs::path& path) {
  const fs::path absolute = full_path(path);
  // The longest part that exists, resolved; the rest appended as it is.
  std::vector<fs::path> parts(absolute.begin(), absolute.end());
  for (std::size_t keep = parts.size(); keep > 0; --keep) {
    fs::path prefix;
    for (std::size_t i = 0; i < keep; ++i) prefix /= parts[i];
    fs::path resolved;
    if (!final_path(prefix, resolved)) continue;
    for (std::size_t i = keep; i < parts.size(); ++i) resolved /= parts[i];
    return resolved;
  }
  return absolute;
}

bool path_is_within(const fs::path& child, const fs::path& root) {
  auto r = root.begin(), c = child.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == child.end()) return false;
    // "C:" and "\" are root parts; both sides come from resolve_path, so '/' never appears.
    if (!same_name(*r, *c)) return false;
  }
  return true;
}

EntryKind entry_kind(const fs::path& path) {
  const DWORD attrs = ::GetFileAttributesW(long_form(full_path(path)).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return EntryKind::missing;
    fail("GetFileAttributesW", path, err);
  }
  if (win::is_link(attrs, reparse_tag(long_form(full_path(path)), attrs))) return EntryKind::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  return EntryKind::other;
}

void remove_tree(const fs::path& path) {
  const std::wstring p = long_form(full_path(path));
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
    fail("cannot remove", path, err);
  }
  remove_entry(p, attrs, reparse_tag(p, attrs));
}

}  // namespace os
