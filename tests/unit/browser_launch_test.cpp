#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "os/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/recording_browser.hpp"
#include "tests/unit/service_fixture.hpp"

using namespace test_support;
namespace fs = std::filesystem;
using amazon_rufus::domain::ChromeCdpUnavailableError;

namespace {

const std::string kLaunchFailed =
    "无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path "
    "指定可执行文件。";

std::vector<std::string> expected_argv(const std::string& exe, int port, const fs::path& home) {
  return {
      exe,
      "--remote-debugging-port=" + std::to_string(port),
      "--user-data-dir=" +
          (home / ".mervik/chrome-profiles" / ("amazon-rufus-" + std::to_string(port))).string(),
      "--auto-open-devtools-for-tabs",
      "--no-first-run",
      "--no-default-browser-check"};
}

char process_state(int pid) {
  const auto stat = test_support::process_stat(pid);
  return stat ? stat->state : '?';
}

class StartNewChrome : public ::testing::Test {
 protected:
  TempDir tmp;
  ServiceFixture f;
  // A home whose name a shell would split and expand: the launch must not use one.
  fs::path home = tmp / "my home;$(touch pwned)";

  void SetUp() override {
    fs::create_directories(home);
    f.env->home_dir = home;
  }
};

}  // namespace

TEST_F(StartNewChrome, StartsTheSixArgumentsWithoutShellOnTheOwnedProfile) {
  // A descriptor the host has open without close-on-exec: the browser must not inherit it.
  const int host_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(host_fd, 0);
  RecordingBrowser browser(tmp.path(), "chrome", host_fd);
  f.service._start_new_chrome("http://127.0.0.1", browser.path());
  ::close(host_fd);
  const auto recs = browser.wait_for(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].argv, expected_argv(browser.path(), 9222, home));
  EXPECT_EQ(recs[0].stdout_target, "/dev/null");
  EXPECT_EQ(recs[0].stderr_target, "/dev/null");
  EXPECT_FALSE(recs[0].probe_fd_inherited);
  EXPECT_EQ(recs[0].pgid, ::getpgrp());
  EXPECT_TRUE(fs::is_directory(home / ".mervik/chrome-profiles/amazon-rufus-9222"));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  EXPECT_FALSE(fs::exists(home / "pwned"));
}

TEST_F(StartNewChrome, LaunchesForOnePortShareTheProfileWhateverTheHost) {
  RecordingBrowser browser(tmp.path());
  f.service._start_new_chrome("http://127.0.0.1:9555", browser.path());
  const fs::path profile = home / ".mervik/chrome-profiles/amazon-rufus-9555";
  write_file(profile / "Default" / "Preferences", "{}");
  f.service._start_new_chrome("localhost:9555/", browser.path());
  const auto recs = browser.wait_for(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].argv, expected_argv(browser.path(), 9555, home));
  EXPECT_EQ(recs[1].argv, recs[0].argv);
  EXPECT_TRUE(fs::exists(profile / "Default" / "Preferences"));
}

TEST_F(StartNewChrome, AProgramTheSystemCannotStartFailsWithTheLaunchMessage) {
  write_file(tmp / "not-executable", "#!/bin/sh\n");
  write_executable(tmp / "bad-interpreter", "#!/nonexistent/interpreter\n");
  write_executable(tmp / "no-format", std::string("\x7f"
                                                  "ELF garbage",
                                                  12));
  fs::create_directories(tmp / "a-directory");
  const std::pair<std::string, std::errc> cases[] = {
      {"not-executable", std::errc::permission_denied},
      {"bad-interpreter", std::errc::no_such_file_or_directory},
      {"no-format", std::errc::executable_format_error},
      {"a-directory", std::errc::permission_denied},
  };
  for (const auto& [name, code] : cases) {
    try {
      f.service._start_new_chrome("http://127.0.0.1:9556", (tmp / name).string());
      ADD_FAILURE() << name << ": started";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(e.what(), kLaunchFailed) << name;
      try {
        std::rethrow_exception(e.cause());
      } catch (const std::system_error& cause) {
        EXPECT_EQ(cause.code(), std::make_error_code(code)) << name << ": " << cause.what();
      } catch (...) {
        ADD_FAILURE() << name << ": the cause is not a system_error";
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(home / ".mervik/chrome-profiles/amazon-rufus-9556"));
}

TEST_F(StartNewChrome, AProfileThatCannotBeCreatedIsTheSystemsErrorAndStartsNothing) {
  write_file(tmp / "home-is-a-file", "");
  f.env->home_dir = tmp / "home-is-a-file";
  // Not executable: had a start been tried, the launch message would come instead.
  write_file(tmp / "chrome", "");
  EXPECT_THROW(f.service._start_new_chrome("http://127.0.0.1:9557", (tmp / "chrome").string()),
               fs::filesystem_error);
}

TEST_F(StartNewChrome, ABrowserThatEndsIsCollectedByTheNextLaunch) {
  RecordingBrowser browser(tmp.path());
  f.service._start_new_chrome("http://127.0.0.1:9558", browser.path());
  const auto first = browser.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  const int pid = first[0].pid;
  for (int i = 0; i < 1500 && process_state(pid) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(process_state(pid), 'Z') << "the script should have ended unreaped";
  f.service._start_new_chrome("http://127.0.0.1:9558", browser.path());
  EXPECT_EQ(process_state(pid), '?');  // gone from the process table
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  browser.wait_for(2);
  os::reap_exited_children();
}
