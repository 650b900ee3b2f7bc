#include "os/error_text.hpp"

#include <cerrno>

#include "os/windows/wide.hpp"

namespace os {

namespace win {

int errno_counterpart(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return 0;
  }
}

}  // namespace win

std::error_code portable_error(const std::error_code& code) {
  if (code.category() != std::system_category()) return code;
  if (const int e = win::errno_counterpart(static_cast<unsigned long>(code.value()))) {
    return {e, std::generic_category()};
  }
  return code;
}

// The C runtime's text (strerror) for the portable codes; the system's own for its codes,
// read as UTF-16: the ANSI form comes in the code page of the system's locale, which is
// not what the console or a UTF-8 log shows.
std::string error_text(const std::error_code& code) {
  if (code.category() != std::system_category()) return code.message();
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    if (buffer) ::LocalFree(buffer);
    return "error " + std::to_string(static_cast<unsigned long>(code.value()));
  }
  std::wstring text(buffer, n);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.' || text.back() == 0x3002)) {
    text.pop_back();
  }
  return win::narrow(text);
}

}  // namespace os
