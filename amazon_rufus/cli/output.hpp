#pragma once

// Where the tool's JSON goes: stdout, or a file written so that a reader never sees half
// of it and nobody but the owner can read it (it holds cookies and request headers).

#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace mervik::cli {

// Indented JSON (two spaces), keys in their stored order, ending in a newline.
std::string pretty_json(const boost::json::value& value);

// Writes `content` to `path` atomically: a temporary file in the same directory with
// mode 0600, fsync, rename over `path`, fsync of the directory. On failure `path` is
// untouched, the temporary file is gone and std::filesystem::filesystem_error is thrown.
void write_file_atomic(const std::filesystem::path& path, const std::string& content);

struct Io {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
};

// Writes `json` (indented) to `path` atomically, or to `io.out` when `path` is absent.
void emit_json(const boost::json::value& json, const std::optional<std::string>& path, Io& io);

}  // namespace mervik::cli
