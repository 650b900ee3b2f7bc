#include "os/temp_directory.hpp"

#include <random>
#include <system_error>

#include "os/windows/wide.hpp"

namespace os {

std::filesystem::path make_private_temp_directory(const std::string& prefix) {
  namespace fs = std::filesystem;
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  const fs::path base = n ? fs::path(std::wstring(buf, n)) : fs::path(L"C:\\Windows\\Temp");
  win::OwnerOnlySecurity security;
  std::random_device rd;
  std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ ::GetCurrentProcessId());
  const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += letters[rng() % (sizeof letters - 1)];
    const fs::path dir = base / win::widen(name);
    if (::CreateDirectoryW(dir.c_str(), security.attributes())) return dir;
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      throw fs::filesystem_error("cannot create a temporary directory", dir,
                                 std::error_code(static_cast<int>(err), std::system_category()));
    }
  }
  throw fs::filesystem_error("cannot create a temporary directory", base,
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace os
