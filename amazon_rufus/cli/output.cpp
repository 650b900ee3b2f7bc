#include "amazon_rufus/cli/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <system_error>
#include <vector>

namespace mervik::cli {
namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write_value(std::string& out, const boost::json::value& v, int depth) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& kv : obj) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      out += boost::json::serialize(boost::json::value(kv.key()));
      out += ": ";
      write_value(out, kv.value(), depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "}";
  } else if (v.is_array()) {
    const auto& arr = v.get_array();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : arr) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      write_value(out, item, depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "]";
  } else {
    out += boost::json::serialize(v);
  }
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(err, std::generic_category()));
}

// Closes and removes the temporary file unless it was handed over by the rename.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string pretty_json(const boost::json::value& value) {
  std::string out;
  write_value(out, value, 0);
  out += "\n";
  return out;
}

void write_file_atomic(const std::filesystem::path& path, const std::string& content) {
  if (path.empty() || !path.has_filename()) fail("cannot write output", path, EISDIR);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  TempFile tmp;
  tmp.fd = ::mkstemp(buf.data());  // creates the file with mode 0600
  if (tmp.fd < 0) fail("cannot create a temporary file for", path, errno);
  tmp.path = buf.data();
  if (::fchmod(tmp.fd, S_IRUSR | S_IWUSR) != 0) fail("cannot set the mode of", path, errno);

  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(tmp.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) fail("cannot flush", path, errno);
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) fail("cannot write", path, errno);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
  tmp.keep = true;

  // Make the rename itself durable; a directory that cannot be opened is not an error.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void emit_json(const boost::json::value& json, const std::optional<std::string>& path, Io& io) {
  std::string text = pretty_json(json);
  if (path) {
    write_file_atomic(*path, text);
  } else {
    io.out << text << std::flush;
  }
}

}  // namespace mervik::cli
