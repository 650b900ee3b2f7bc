#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "os/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(OsFiles, WritesOwnerOnlyFilesWhateverTheUmask) {
  TempDir dir;
  fs::path file = dir.path() / "state.json";
  mode_t old = ::umask(0);
  os::write_output(file, "{\"a\":1}\n");
  ::umask(old);
  EXPECT_EQ(read_file(file), "{\"a\":1}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
}

TEST(OsFiles, ReplacesAnExistingFileAndItsLooserMode) {
  TempDir dir;
  fs::path file = dir.path() / "out.json";
  { std::ofstream(file) << "old content that is longer than the new one"; }
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  os::write_output(file, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(OsFiles, ALinkIsKeptAndWhatItPointsToIsReplaced) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  { std::ofstream(dir.path() / "sub" / "target.json") << "old content, longer than the new"; }
  fs::permissions(dir.path() / "sub" / "target.json", fs::perms(0644), fs::perm_options::replace);
  struct Case {
    fs::path link;
    fs::path points_to;  // relative to the link's directory, as ln -s writes it
    fs::path written;    // where the content must end up
  };
  const std::vector<Case> cases = {
      {dir.path() / "one", "sub/target.json", dir.path() / "sub" / "target.json"},
      {dir.path() / "sub" / "two", "../one", dir.path() / "sub" / "target.json"},  // a chain
      {dir.path() / "dangling", "sub/new.json", dir.path() / "sub" / "new.json"},
  };
  for (const auto& c : cases) {
    fs::create_symlink(c.points_to, c.link);
    EXPECT_NO_THROW(os::check_output_path(c.link)) << c.link;
    os::write_output(c.link, "secret " + c.link.filename().string());
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
    EXPECT_EQ(read_file(c.written), "secret " + c.link.filename().string()) << c.link;
    EXPECT_EQ(mode_of(c.written), 0600u) << c.link;
  }
  EXPECT_EQ(entries(dir.path() / "sub"), 3u);  // the target, the new file, the link; no temp

  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  EXPECT_EQ(os::output_target(dir.path() / "loop-a"), os::OutputTarget::other);
  EXPECT_THROW(os::write_output(dir.path() / "loop-a", "x"), fs::filesystem_error);
}

TEST(OsFiles, TheNamesOfOwnDescriptorsAreWrittenIntoAtTheirOffset) {
  TempDir dir;
  const fs::path file = dir.path() / "appended.txt";
  { std::ofstream(file) << "kept\n"; }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  for (const fs::path& name : {fs::path("/dev/fd/" + n), fs::path("/proc/self/fd/" + n)}) {
    EXPECT_EQ(os::output_target(name), os::OutputTarget::stream) << name;
    EXPECT_NO_THROW(os::check_output_path(name)) << name;
    os::write_output(name, name.string() + "\n");
  }
  // A link of the user's to one of them is the descriptor too.
  fs::create_symlink("/dev/fd/" + n, dir.path() / "to-fd");
  os::write_output(dir.path() / "to-fd", "via link\n");
  EXPECT_EQ(read_file(file), "kept\n/dev/fd/" + n + "\n/proc/self/fd/" + n + "\nvia link\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "to-fd"));
  EXPECT_EQ(entries(dir.path()), 2u);

  // Closed, or open only for reading: refused before and at the write.
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::close(fd);
  for (int closed_or_read_only : {fd, reader}) {
    const fs::path name = "/dev/fd/" + std::to_string(closed_or_read_only);
    EXPECT_THROW(os::check_output_path(name), fs::filesystem_error) << name;
    EXPECT_THROW(os::write_output(name, "x"), fs::filesystem_error) << name;
  }
  ::close(reader);
  EXPECT_EQ(read_file(file).find('x'), std::string::npos);
}

TEST(OsFiles, AFailedWriteLeavesNothingBehind) {
  TempDir dir;
  fs::path missing = dir.path() / "no-such-dir" / "out.json";
  EXPECT_THROW(os::write_output(missing, "x"), fs::filesystem_error);

  // A directory standing where the file should go: the rename fails, the temp file goes.
  fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "child");
  EXPECT_THROW(os::write_output(blocked, "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(blocked / "child"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(OsFiles, StreamsAreWrittenIntoAndNeverReplaced) {
  TempDir dir;
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = read_file(fifo); });
  os::write_output(fifo, "through the fifo");
  reader.join();
  EXPECT_EQ(got, "through the fifo");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(os::output_target(fifo), os::OutputTarget::stream);

  // A reader that goes away mid-write is a failure, not the end of the process.
  std::thread quitter([&] { ::close(::open(fifo.c_str(), O_RDONLY)); });
  try {
    os::write_output(fifo, std::string(1 << 20, 'x'));
    ADD_FAILURE() << "the write to a FIFO without a reader succeeded";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::broken_pipe);
  }
  quitter.join();
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A link to a device is followed: the device is written into, the link stays.
  fs::path link = dir.path() / "null-link";
  fs::create_symlink("/dev/null", link);
  EXPECT_EQ(os::output_target(link), os::OutputTarget::stream);
  os::write_output(link, "gone");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  try {
    os::write_output("/dev/full", "x");
    ADD_FAILURE() << "a write to /dev/full succeeded";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(OsFiles, CheckingATargetFindsWhatTheWriteWouldMeetAndLeavesNothing) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  { std::ofstream(dir.path() / "plain") << "x"; }
  struct Case {
    fs::path path;
    std::errc error;  // {} when it can be written
  };
  const std::vector<Case> cases = {
      {dir.path() / "new.json", {}},
      {dir.path() / "plain", {}},
      {"/dev/null", {}},
      {dir.path() / "sub", std::errc::is_a_directory},
      {dir.path() / "sub/", std::errc::is_a_directory},
      {dir.path() / "missing" / "x.json", std::errc::no_such_file_or_directory},
      {dir.path() / "plain" / "x.json", std::errc::not_a_directory},
      {dir.path() / std::string(300, 'n'), std::errc::filename_too_long},
  };
  for (const auto& c : cases) {
    try {
      os::check_output_path(c.path);
      EXPECT_EQ(c.error, std::errc{}) << c.path;
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.path << ": " << e.what();
    }
  }
  EXPECT_EQ(entries(dir.path()), 2u);
  EXPECT_EQ(entries(dir.path() / "sub"), 0u);
}

TEST(OsFiles, PrivateDirectoriesAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  TempDir dir;
  fs::create_directory(dir.path() / "home");
  fs::permissions(dir.path() / "home", fs::perms(0755), fs::perm_options::replace);
  fs::path profile = dir.path() / "home" / ".mervik" / "chrome-profiles" / "amazon-rufus-9222";
  os::create_private_directories(profile);
  EXPECT_EQ(mode_of(dir.path() / "home"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "home" / ".mervik"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "home" / ".mervik" / "chrome-profiles"), 0700u);
  EXPECT_EQ(mode_of(profile), 0700u);
  os::create_private_directories(profile);  // there already: fine

  // A file where a directory must go is named, whatever lies below it.
  { std::ofstream(dir.path() / "file-home") << "x"; }
  try {
    os::create_private_directories(dir.path() / "file-home" / ".mervik" / "p");
    ADD_FAILURE() << "no failure";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
    EXPECT_EQ(e.path1(), dir.path() / "file-home");
  }
}

}  // namespace
