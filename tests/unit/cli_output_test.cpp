#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "amazon_rufus/cli/output.hpp"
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

TEST(CliOutput, WritesOwnerOnlyFilesWhateverTheUmask) {
  TempDir dir;
  fs::path file = dir.path() / "state.json";
  mode_t old = ::umask(0);
  mervik::cli::write_file_atomic(file, "{\"a\":1}\n");
  ::umask(old);
  EXPECT_EQ(read_file(file), "{\"a\":1}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
}

TEST(CliOutput, ReplacesAnExistingFileAndItsLooserMode) {
  TempDir dir;
  fs::path file = dir.path() / "out.json";
  { std::ofstream(file) << "old content that is longer than the new one"; }
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  mervik::cli::write_file_atomic(file, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(CliOutput, ASymlinkAtThePathIsReplacedNotFollowed) {
  TempDir dir;
  fs::path target = dir.path() / "elsewhere.txt";
  { std::ofstream(target) << "keep me"; }
  fs::path link = dir.path() / "out.json";
  fs::create_symlink(target, link);
  mervik::cli::write_file_atomic(link, "secret");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "secret");
  EXPECT_EQ(read_file(target), "keep me");
}

TEST(CliOutput, AFailedWriteLeavesNothingBehind) {
  TempDir dir;
  fs::path missing = dir.path() / "no-such-dir" / "out.json";
  EXPECT_THROW(mervik::cli::write_file_atomic(missing, "x"), fs::filesystem_error);

  // A directory standing where the file should go: the rename fails, the temp file goes.
  fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "child");
  EXPECT_THROW(mervik::cli::write_file_atomic(blocked, "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(blocked / "child"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(CliOutput, PrettyJsonKeepsKeyOrderAndValues) {
  auto value = boost::json::parse(
      R"({"storage_state":{"cookies":[{"name":"at-main","value":"x\"y\u00e9"}],"origins":[]},)"
      R"("seed_request":{"z":1,"a":[1,2.5,null,true,{}]},"login_detected":false})");
  std::string text = mervik::cli::pretty_json(value);
  EXPECT_EQ(boost::json::parse(text), value);
  EXPECT_LT(text.find("storage_state"), text.find("seed_request"));
  EXPECT_LT(text.find("\"z\""), text.find("\"a\""));
  EXPECT_NE(text.find("\n  \"seed_request\": {\n    \"z\": 1,"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
