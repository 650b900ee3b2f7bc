#include "os/temp_directory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace os {

std::filesystem::path make_private_temp_directory(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const std::string pattern = (base / (prefix + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp creates it with mode 0700.
  if (::mkdtemp(buf.data()) == nullptr) {
    throw fs::filesystem_error("cannot create a temporary directory", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  return fs::path(buf.data());
}

}  // namespace os
