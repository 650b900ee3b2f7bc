#include "os/files.hpp"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>

#include "os/line_buffer.hpp"
#include "os/windows/wide.hpp"

namespace os {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD err) {
  throw fs::filesystem_error(what, path,
                             std::error_code(static_cast<int>(err), std::system_category()));
}

[[noreturn]] void fail_errc(const char* what, const fs::path& path, std::errc code) {
  throw fs::filesystem_error(what, path, std::make_error_code(code));
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  BOOL close() {
    BOOL r = TRUE;
    if (ok()) r = ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return r;
  }
};

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(L".") : dir;
}

bool directory_exists(const fs::path& p) {
  const DWORD a = ::GetFileAttributesW(win::api_path(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A fresh temporary name in `dir`, short so that a target whose name just fits still gets one.
fs::path temp_name(const fs::path& dir) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const unsigned n = rd() ^ (::GetCurrentProcessId() << 8) ^ counter++;
  wchar_t buf[32];
  swprintf(buf, 32, L".mervik-out-%08x", n);
  return dir / buf;
}

bool write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

// Created new with owner-only access, in `dir`; retried on a name clash.
Handle create_temp(const fs::path& dir, const fs::path& target, fs::path& name) {
  win::OwnerOnlySecurity security;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temp_name(dir);
    HANDLE h = ::CreateFileW(win::api_path(name).c_str(), GENERIC_WRITE | DELETE, 0,
                             security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return Handle(h);
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      fail("cannot create a temporary file for", target, err);
    }
  }
  fail("cannot create a temporary file for", target, ERROR_FILE_EXISTS);
}

void replace_file(const fs::path& path, std::string_view content) {
  fs::path tmp;
  Handle h = create_temp(directory_of(path), path, tmp);
  struct Remove {
    const fs::path& p;
    bool keep = false;
    ~Remove() {
      if (!keep) ::DeleteFileW(win::api_path(p).c_str());
    }
  } remove{tmp};
  if (!write_all(h.h, content)) fail("cannot write", path, ::GetLastError());
  if (!::FlushFileBuffers(h.h)) fail("cannot flush", path, ::GetLastError());
  if (!h.close()) fail("cannot write", path, ::GetLastError());
  // The file keeps its own owner-only access: a replaced file's access is not taken over.
  if (!::MoveFileExW(win::api_path(tmp).c_str(), win::api_path(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("cannot replace", path, ::GetLastError());
  }
  remove.keep = true;
}

// What `path` is, links not followed: a character device or a pipe is a stream.
OutputTarget target_of(const fs::path& path, DWORD* open_error) {
  const std::wstring api = win::api_path(path);
  HANDLE raw = ::CreateFileW(api.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (open_error) *open_error = err;
    const DWORD a = ::GetFileAttributesW(api.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return OutputTarget::missing;
    return (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)
               ? OutputTarget::directory
               : OutputTarget::file;
  }
  Handle h(raw);
  switch (::GetFileType(h.h)) {
    case FILE_TYPE_CHAR:
    case FILE_TYPE_PIPE:
      return OutputTarget::stream;
    case FILE_TYPE_DISK:
      break;
    default:
      return OutputTarget::other;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.h, &info)) return OutputTarget::other;
  // A link (symbolic or junction) is replaced itself; its target stays untouched.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return OutputTarget::file;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return OutputTarget::directory;
  return OutputTarget::file;
}

bool g_stdout_refuses = false;

}  // namespace

bool private_files_by_mode() noexcept { return false; }

OutputTarget output_target(const fs::path& path) { return target_of(path, nullptr); }

namespace {

// What `path` names, refused unless an output can go there: a file (or none yet) or a stream.
OutputTarget writable_target(const fs::path& path) {
  if (path.empty() || !path.has_filename())
    fail_errc("cannot write output", path, std::errc::is_a_directory);
  const OutputTarget target = output_target(path);
  // What the write would refuse is refused before the work: a device under a file's name,
  // a stream name, a read-only file.
  const DWORD attrs = target == OutputTarget::file
                          ? ::GetFileAttributesW(win::api_path(path).c_str())
                          : INVALID_FILE_ATTRIBUTES;
  if (const DWORD refusal = win::output_name_refusal(path.native(), attrs)) {
    fail("cannot write output", path, refusal);
  }
  if (target == OutputTarget::directory)
    fail_errc("cannot write output", path, std::errc::is_a_directory);
  if (target == OutputTarget::other)
    fail_errc("cannot write output", path, std::errc::invalid_argument);
  return target;
}

}  // namespace

void check_output_path(const fs::path& path) {
  if (writable_target(path) == OutputTarget::stream) {
    Handle h(::CreateFileW(win::api_path(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h.ok()) fail("cannot write output", path, ::GetLastError());
    return;
  }
  const fs::path dir = directory_of(path);
  const DWORD a = ::GetFileAttributesW(win::api_path(dir).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) fail("cannot write output", dir, ::GetLastError());
  if (!(a & FILE_ATTRIBUTE_DIRECTORY))
    fail_errc("cannot write output", dir, std::errc::not_a_directory);
  // Creating the temporary file is what the write will do first: try it now.
  fs::path tmp;
  Handle h = create_temp(dir, path, tmp);
  h.close();
  ::DeleteFileW(win::api_path(tmp).c_str());
}

void write_output(const fs::path& path, std::string_view content) {
  if (writable_target(path) != OutputTarget::stream) {
    replace_file(path, content);
    return;
  }
  Handle h(::CreateFileW(win::api_path(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.ok()) fail("cannot open", path, ::GetLastError());
  const DWORD type = ::GetFileType(h.h);
  if (type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE) {
    // Replaced by something else since it was looked at: write nothing into it.
    fail_errc("cannot write output", path, std::errc::invalid_argument);
  }
  if (!write_all(h.h, content)) fail("cannot write", path, ::GetLastError());
}

void create_private_directories(const fs::path& path) {
  win::OwnerOnlySecurity security;
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    // "C:" and "C:\" (or "\\server\share\") are not made.
    if (!prefix.has_relative_path()) continue;
    const std::wstring api = win::api_path(prefix);
    const DWORD a = ::GetFileAttributesW(api.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!(a & FILE_ATTRIBUTE_DIRECTORY))
        fail_errc("cannot create directory", prefix, std::errc::not_a_directory);
      continue;
    }
    if (!::CreateDirectoryW(api.c_str(), security.attributes())) {
      const DWORD err = ::GetLastError();
      // Made by someone else meanwhile: fine when it is a directory.
      if (err == ERROR_ALREADY_EXISTS && directory_exists(prefix)) continue;
      fail("cannot create directory", prefix, err);
    }
  }
}

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::_get_osfhandle(fd) != -1) continue;
    // Read-only for stdout too: a write to it fails rather than vanish.
    const int flags = fd == 2 ? _O_WRONLY : _O_RDONLY;
    const int got = ::_open("NUL", flags | _O_BINARY);
    if (got >= 0 && got != fd) {
      ::_dup2(got, fd);
      ::_close(got);
    }
    if (fd == 1) g_stdout_refuses = true;
  }
}

std::error_code stdout_writable() {
  if (g_stdout_refuses || ::_get_osfhandle(1) == -1) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  return {};
}

namespace {

// A console takes UTF-16: whole characters only, an unfinished one waits for its rest.
bool write_console(int fd, std::string_view data) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  static std::string tail;
  tail.append(data);
  const std::size_t whole = LineBuffer::complete_prefix(tail);
  const std::wstring wide = win::widen(std::string_view(tail).substr(0, whole));
  tail.erase(0, whole);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(rest.size() > 8192 ? 8192 : rest.size());
    if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "standard output");
    }
    rest.remove_prefix(written);
  }
  return true;
}

}  // namespace

void write_stdout(std::string_view data) {
  if (write_console(1, data)) return;
  while (!data.empty()) {
    const unsigned chunk =
        data.size() > 0x10000000 ? 0x10000000u : static_cast<unsigned>(data.size());
    const int n = ::_write(1, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "standard output");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::error_code close_stdout() {
  if (::_close(1) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace os
