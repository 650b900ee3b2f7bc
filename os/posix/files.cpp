#include "os/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "os/console.hpp"

namespace os {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

bool is_stream(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// A fixed short name, so that a target whose name just fits still gets a temporary file.
std::string temp_pattern(const fs::path& dir) { return (dir / ".mervik-out-XXXXXX").string(); }

// Every byte to `fd`, waiting when it is non-blocking and full. False with errno set.
bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Closes and removes the temporary file unless the rename handed it over.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

void replace_file(const fs::path& path, std::string_view content) {
  const fs::path dir = directory_of(path);
  std::string pattern = temp_pattern(dir);
  TempFile tmp;
  tmp.fd = ::mkstemp(pattern.data());  // creates the file with mode 0600
  if (tmp.fd < 0) fail("cannot create a temporary file for", path, errno);
  tmp.path = pattern;
  if (::fchmod(tmp.fd, S_IRUSR | S_IWUSR) != 0) fail("cannot set the mode of", path, errno);
  if (!write_all(tmp.fd, content)) fail("cannot write", path, errno);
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

}  // namespace

OutputTarget output_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return OutputTarget::missing;
  if (S_ISLNK(st.st_mode)) {
    struct stat to {};
    if (::stat(path.c_str(), &to) != 0) return OutputTarget::missing;
    return is_stream(to.st_mode) ? OutputTarget::stream : OutputTarget::file;
  }
  if (S_ISREG(st.st_mode)) return OutputTarget::file;
  if (S_ISDIR(st.st_mode)) return OutputTarget::directory;
  if (is_stream(st.st_mode)) return OutputTarget::stream;
  return OutputTarget::other;
}

namespace {

// What `path` names, refused unless an output can go there: a file (or none yet) or a stream.
OutputTarget writable_target(const fs::path& path) {
  if (path.empty() || !path.has_filename()) fail("cannot write output", path, EISDIR);
  const OutputTarget target = output_target(path);
  if (target == OutputTarget::directory) fail("cannot write output", path, EISDIR);
  if (target == OutputTarget::other) fail("cannot write output", path, EINVAL);
  return target;
}

}  // namespace

void check_output_path(const fs::path& path) {
  if (writable_target(path) == OutputTarget::stream) {
    if (::access(path.c_str(), W_OK) != 0) fail("cannot write output", path, errno);
    return;
  }
  const fs::path dir = directory_of(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("cannot write output", dir, errno);
  if (!S_ISDIR(st.st_mode)) fail("cannot write output", dir, ENOTDIR);
  errno = 0;
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && path.filename().native().size() > static_cast<std::size_t>(name_max)) {
    fail("cannot write output", path, ENAMETOOLONG);
  }
  // Creating the temporary file is what the write will do first: try it now.
  std::string pattern = temp_pattern(dir);
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) fail("cannot write output", path, errno);
  ::close(fd);
  ::unlink(pattern.c_str());
}

void write_output(const fs::path& path, std::string_view content) {
  if (writable_target(path) != OutputTarget::stream) {
    replace_file(path, content);
    return;
  }
  // Like any shell redirection: a FIFO's open waits for its reader, or for Ctrl-C.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && stop_requested() == StopRequest::none);
  if (fd < 0) fail("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_stream(st.st_mode)) {
    // Replaced by something else since it was looked at: write nothing into it.
    ::close(fd);
    fail("cannot write output", path, EINVAL);
  }
  // A reader that goes away is a failed write here (the result then goes elsewhere), not
  // the end of the process.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool swapped = ::sigaction(SIGPIPE, &ignore, &previous) == 0;
  bool ok = write_all(fd, content);
  int err = errno;
  if (swapped) ::sigaction(SIGPIPE, &previous, nullptr);
  if (::close(fd) != 0 && ok) {
    ok = errno == EINTR;
    err = errno;
  }
  if (!ok) fail("cannot write", path, err);
}

void create_private_directories(const fs::path& path) {
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail("cannot create directory", prefix, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) fail("cannot create directory", prefix, errno);
    if (::mkdir(prefix.c_str(), S_IRWXU) != 0) {
      int err = errno;
      // Made by someone else meanwhile: fine when it is a directory.
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      fail("cannot create directory", prefix, err);
    }
  }
}

void guard_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only for stdout too: a write to it fails rather than vanish.
    int flags = fd == 2 ? O_WRONLY : O_RDONLY;
    int got = ::open("/dev/null", flags | O_NOCTTY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

std::error_code stdout_writable() {
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags == -1) return {errno, std::generic_category()};
  if ((flags & O_ACCMODE) == O_RDONLY) return std::make_error_code(std::errc::bad_file_descriptor);
  return {};
}

void write_stdout(std::string_view data) {
  if (!write_all(STDOUT_FILENO, data)) {
    throw std::system_error(errno, std::generic_category(), "standard output");
  }
}

std::error_code close_stdout() {
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR) return {errno, std::generic_category()};
  return {};
}

}  // namespace os
