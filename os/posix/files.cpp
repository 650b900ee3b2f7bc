#include "os/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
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

namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

// The descriptor a name stands for: /dev/stdout, /dev/stderr, /dev/stdin, /dev/fd/N and
// /proc/self/fd/N are the process's own descriptors, whatever they lead to (a file the
// shell redirected to, a pipe). Writing there means writing into that descriptor.
std::optional<int> descriptor_name(const fs::path& path) {
  const std::string text = path.lexically_normal().string();
  if (text == "/dev/stdin") return 0;
  if (text == "/dev/stdout") return 1;
  if (text == "/dev/stderr") return 2;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!text.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(text).substr(prefix.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stoi(std::string(digits));
  }
  return std::nullopt;
}

// Where an output given as `path` goes: a descriptor of the process, or the name at the end
// of its chain of symbolic links (the name itself when it is no link). A link is never
// replaced; what it points to is.
struct Destination {
  std::optional<int> descriptor;
  fs::path path;
};

Destination destination_of(const fs::path& given) {
  fs::path path = given;
  for (int hop = 0;; ++hop) {
    if (auto fd = descriptor_name(path)) return {fd, path};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {std::nullopt, path};
    if (hop == kMaxLinkHops) fail("cannot write output", given, ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) fail("cannot write output", given, errno);
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    path = next.is_absolute() ? next : directory_of(path) / next;
  }
}

// Whether descriptor `fd` is open for writing; fails naming `path` otherwise.
void check_descriptor(const fs::path& path, int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) fail("cannot write output", path, errno);
  if ((flags & O_ACCMODE) == O_RDONLY) fail("cannot write output", path, EBADF);
}

OutputTarget kind_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return OutputTarget::missing;
  if (S_ISREG(st.st_mode)) return OutputTarget::file;
  if (S_ISDIR(st.st_mode)) return OutputTarget::directory;
  if (is_stream(st.st_mode)) return OutputTarget::stream;
  return OutputTarget::other;
}

}  // namespace

bool private_files_by_mode() noexcept { return true; }

OutputTarget output_target(const fs::path& path) {
  Destination to;
  try {
    to = destination_of(path);
  } catch (const fs::filesystem_error&) {
    return OutputTarget::other;  // a loop of links, or one that cannot be read
  }
  if (to.descriptor) return OutputTarget::stream;
  return kind_at(to.path);
}

namespace {

// Where an output given as `path` goes, refused unless it can go there: a file (or none
// yet), a stream or a descriptor.
Destination writable_destination(const fs::path& path, OutputTarget& target) {
  if (path.empty() || !path.has_filename()) fail("cannot write output", path, EISDIR);
  Destination to = destination_of(path);
  if (to.descriptor) {
    target = OutputTarget::stream;
    return to;
  }
  target = kind_at(to.path);
  if (target == OutputTarget::directory || !to.path.has_filename()) {
    fail("cannot write output", path, EISDIR);
  }
  if (target == OutputTarget::other) fail("cannot write output", path, EINVAL);
  return to;
}

// Writes every byte into an open descriptor, at its own offset (a file opened for
// appending is appended to). A reader that goes away is a failed write here (the result
// then goes elsewhere), not the end of the process. False with errno set.
bool write_into(int fd, std::string_view content) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool swapped = ::sigaction(SIGPIPE, &ignore, &previous) == 0;
  const bool ok = write_all(fd, content);
  const int err = errno;
  if (swapped) ::sigaction(SIGPIPE, &previous, nullptr);
  errno = err;
  return ok;
}

}  // namespace

void check_output_path(const fs::path& path) {
  OutputTarget target{};
  const Destination to = writable_destination(path, target);
  if (to.descriptor) {
    check_descriptor(path, *to.descriptor);
    return;
  }
  if (target == OutputTarget::stream) {
    if (::access(to.path.c_str(), W_OK) != 0) fail("cannot write output", path, errno);
    return;
  }
  const fs::path dir = directory_of(to.path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("cannot write output", dir, errno);
  if (!S_ISDIR(st.st_mode)) fail("cannot write output", dir, ENOTDIR);
  errno = 0;
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && to.path.filename().native().size() > static_cast<std::size_t>(name_max)) {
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
  OutputTarget target{};
  const Destination to = writable_destination(path, target);
  if (to.descriptor) {
    check_descriptor(path, *to.descriptor);
    if (!write_into(*to.descriptor, content)) fail("cannot write", path, errno);
    return;
  }
  if (target != OutputTarget::stream) {
    replace_file(to.path, content);
    return;
  }
  // Like any shell redirection: a FIFO's open waits for its reader, or for Ctrl-C.
  int fd;
  do {
    fd = ::open(to.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && stop_requested() == StopRequest::none);
  if (fd < 0) fail("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_stream(st.st_mode)) {
    // Replaced by something else since it was looked at: write nothing into it.
    ::close(fd);
    fail("cannot write output", path, EINVAL);
  }
  bool ok = write_into(fd, content);
  int err = errno;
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
