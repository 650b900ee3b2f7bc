#pragma once

// Temporary directories and small files for tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "os/temp_directory.hpp"

namespace test_support {

// A fresh directory under the system's temporary directory, removed with its contents
// when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mervik-test-")
      : path_(os::make_private_temp_directory(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The whole content of `p`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` to `p`, creating the parent directories.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Writes `text` to `p` and makes it executable (0755).
inline void write_executable(const std::filesystem::path& p, const std::string& text) {
  write_file(p, text);
  std::filesystem::permissions(p, std::filesystem::perms(0755));
}

// The mode bits (07777) of `p` itself, not of what a symlink names; 0 when it is absent.
inline unsigned file_mode(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::exists(st)) return 0;
  return static_cast<unsigned>(st.permissions()) & 07777;
}

}  // namespace test_support
