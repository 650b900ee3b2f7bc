#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "amazon_rufus/cli/demo_browser.hpp"
#include "fixture/headless_chromium.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_executable;

namespace fs = std::filesystem;

TEST(CliDemo, WrapperRecordsItsPidAndExecsChromiumWithTheHeadlessFlagsFirst) {
  TempDir dir{"mervik demo'"};
  fs::path fake = dir.path() / "fake chromium";
  fs::path seen = dir.path() / "argv.txt";
  write_executable(fake, "#!/bin/sh\necho $$ > " +
                             mervik::cli::shell_quote((dir.path() / "self.pid").string()) +
                             "\nfor a in \"$@\"; do echo \"$a\"; done > " +
                             mervik::cli::shell_quote(seen.string()) + "\n");
  fs::path pid_file = dir.path() / "browser.pid";
  fs::path wrapper = dir.path() / "wrapper";
  write_executable(wrapper, mervik::cli::demo_wrapper_script(fake, pid_file, true));

  std::string cmd = mervik::cli::shell_quote(wrapper.string()) +
                    " --remote-debugging-port=9333 '--user-data-dir=/a b' \"it's\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string expected;
  for (const auto& flag : fixture::headless_chromium_flags(true)) expected += flag + "\n";
  ASSERT_NE(expected.find("--headless\n"), std::string::npos);
  ASSERT_NE(expected.find("--no-sandbox\n"), std::string::npos);
  EXPECT_EQ(read_file(seen),
            expected + "--remote-debugging-port=9333\n--user-data-dir=/a b\nit's\n");
  EXPECT_EQ(read_file(pid_file), read_file(dir.path() / "self.pid"));  // exec keeps the pid

  EXPECT_EQ(mervik::cli::demo_wrapper_script(fake, pid_file, false).find("--no-sandbox"),
            std::string::npos);

  // Chromium's temporary files go where the demo says.
  const fs::path tmp = dir.path() / "it's tmp";
  write_executable(fake, "#!/bin/sh\nprintf '%s' \"$TMPDIR\" > " +
                             mervik::cli::shell_quote(seen.string()) + "\n");
  write_executable(wrapper, mervik::cli::demo_wrapper_script(fake, pid_file, false, tmp));
  ASSERT_EQ(std::system(mervik::cli::shell_quote(wrapper.string()).c_str()), 0);
  EXPECT_EQ(read_file(seen), tmp.string());
}

TEST(CliDemo, ChromiumIsTheGivenPathOrFoundOnPath) {
  TempDir dir{"mervik demo'"};
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  write_executable(dir.path() / "b" / "google-chrome", "#!/bin/sh\n");
  std::ofstream(dir.path() / "a" / "chromium") << "not executable";
  write_executable(dir.path() / "mine", "#!/bin/sh\n");

  using mervik::cli::find_demo_chromium;
  EXPECT_EQ(find_demo_chromium((dir.path() / "mine").string(), std::nullopt), dir.path() / "mine");
  EXPECT_FALSE(find_demo_chromium((dir.path() / "missing").string(), std::nullopt));
  EXPECT_FALSE(find_demo_chromium((dir.path() / "a" / "chromium").string(), std::nullopt));
  if (!fs::exists("/usr/bin/chromium")) {
    std::string path = (dir.path() / "a").string() + ":" + (dir.path() / "b").string();
    EXPECT_EQ(find_demo_chromium(std::nullopt, path), dir.path() / "b" / "google-chrome");
    EXPECT_FALSE(find_demo_chromium(std::nullopt, std::nullopt));
  } else {
    EXPECT_EQ(find_demo_chromium(std::nullopt, std::nullopt), fs::path("/usr/bin/chromium"));
  }
}

}  // namespace
