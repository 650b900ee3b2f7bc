// The service on Windows: the install-location search and a launch of a stand-in browser
// whose owned profile path holds a blank and letters beyond ASCII; the profile's removal
// with Windows' kinds of links, read-only files and long paths.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/loopback_port.hpp"
#include "os/path_text.hpp"
#include "os/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/windows/windows_support.hpp"

namespace fs = std::filesystem;
using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::services::BrowserAttachService;
using test_support::TempDir;
using windows_test::ScopedEnv;

namespace {

const char* kChrome = "Google\\Chrome\\Application\\chrome.exe";
const char* kEdge = "Microsoft\\Edge\\Application\\msedge.exe";

// A machine with nothing on PATH and the three install bases in a temporary directory.
class WindowsInstall : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv env;
  fs::path home = tmp / os::path_from_utf8("Zoë Ünal 漢字");
  fs::path program_files = tmp / "Program Files";
  fs::path program_files_x86 = tmp / "Program Files (x86)";
  fs::path local_app_data = tmp / os::path_from_utf8("Zoë Ünal 漢字") / "AppData" / "Local";

  void SetUp() override {
    for (const auto& d : {home, program_files, program_files_x86, local_app_data, tmp / "empty"}) {
      fs::create_directories(d);
    }
    env.set("USERPROFILE", os::path_to_utf8(home));
    env.set("PATH", os::path_to_utf8(tmp / "empty"));
    env.set("ProgramFiles", os::path_to_utf8(program_files));
    env.set("ProgramFiles(x86)", os::path_to_utf8(program_files_x86));
    env.set("LOCALAPPDATA", os::path_to_utf8(local_app_data));
  }

  fs::path install(const fs::path& base, const char* relative) {
    const fs::path exe = base / relative;
    fs::create_directories(exe.parent_path());
    fs::copy_file(windows_test::built_file(MERVIK_STAND_IN), exe);
    return exe;
  }
};

TEST_F(WindowsInstall, ChromeBeforeEdgeAndOnlyFromSetVariables) {
  BrowserAttachService svc;
  const fs::path edge = install(program_files, kEdge);
  EXPECT_EQ(svc._resolve_chrome_path(std::nullopt), os::path_to_utf8(edge));
  const fs::path chrome = install(local_app_data, kChrome);
  EXPECT_EQ(svc._resolve_chrome_path(std::nullopt), os::path_to_utf8(chrome));
  const fs::path x86 = install(program_files_x86, kChrome);
  EXPECT_EQ(svc._resolve_chrome_path(std::nullopt), os::path_to_utf8(x86));

  // On PATH, "chrome" is chrome.exe and wins over every install location.
  const fs::path on_path = install(tmp / "bin dir", "chrome.exe");
  env.set("PATH", os::path_to_utf8(tmp / "empty") + ";" + os::path_to_utf8(tmp / "bin dir"));
  EXPECT_EQ(svc._resolve_chrome_path(std::nullopt), os::path_to_utf8(on_path));

  // Unset bases take no part: a chrome.exe under the working directory is never found.
  env.set("PATH", os::path_to_utf8(tmp / "empty"));
  for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) env.set(v, "");
  env.set("ProgramFiles", std::nullopt);
  install(tmp / "cwd", kChrome);
  const fs::path old = fs::current_path();
  fs::current_path(tmp / "cwd");
  EXPECT_THROW(svc._resolve_chrome_path(std::nullopt), ChromeCdpUnavailableError);
  fs::current_path(old);
}

TEST_F(WindowsInstall, TildeAndNormalFormOfANamedPath) {
  BrowserAttachService svc;
  const fs::path exe = install(home, "bin\\chrome.exe");
  EXPECT_EQ(svc._resolve_chrome_path("~\\bin\\.\\\\chrome.exe"), os::path_to_utf8(exe));
  EXPECT_EQ(svc._resolve_chrome_path("~/bin/chrome.exe"), os::path_to_utf8(exe));
  try {
    svc._resolve_chrome_path("~\\missing\\chrome.exe");
    ADD_FAILURE() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_STREQ(e.what(), "指定的 Chrome 路径不存在: ~\\missing\\chrome.exe");
  }
}

TEST_F(WindowsInstall, LaunchesTheSixArgumentsIntactOnTheOwnedProfile) {
  const fs::path chrome = install(local_app_data, kChrome);
  const int port = os::free_loopback_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  BrowserAttachService svc;
  struct Stop {
    BrowserAttachService& s;
    ~Stop() {
      if (s.launched_process_id) os::kill_process(*s.launched_process_id);
    }
  } stop{svc};
  // Readiness starts the stand-in through the install-location search and waits for its
  // /json/version.
  EXPECT_TRUE(svc._ensure_cdp_ready({.cdp_url = url,
                                     .timeout_seconds = 30,
                                     .chrome_path = {},
                                     .launch_if_needed = true,
                                     .new_chrome = false}));
  ASSERT_TRUE(svc.launched_process_id);

  const fs::path profile =
      home / ".mervik" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));
  const std::vector<std::string> expected{
      os::path_to_utf8(chrome),
      "--remote-debugging-port=" + std::to_string(port),
      "--user-data-dir=" + os::path_to_utf8(profile),
      "--auto-open-devtools-for-tabs",
      "--no-first-run",
      "--no-default-browser-check",
  };
  EXPECT_EQ(windows_test::read_recorded_argv(profile / "stand-in-argv.json"), expected);
  EXPECT_NE(expected[2].find("Zoë Ünal 漢字\\.mervik\\chrome-profiles\\amazon-rufus-"),
            std::string::npos);

  os::kill_process(*svc.launched_process_id);
  for (int i = 0; i < 100 && !os::process_has_ended(*svc.launched_process_id); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(svc.clear_owned_profile({.cdp_url = url}));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::is_directory(profile.parent_path()));
}

TEST_F(WindowsInstall, ABrowserThatEndsAtOnceIsSeenByItsOwnHandle) {
  // Its status is read through the handle kept from the start, not looked up by its id
  // after it has gone.
  const fs::path chrome = install(local_app_data, kChrome);
  env.set("MERVIK_STAND_IN_EXIT", "1");
  const std::string url = "http://127.0.0.1:" + std::to_string(os::free_loopback_port());
  BrowserAttachService svc;
  try {
    svc._ensure_cdp_ready({.cdp_url = url,
                           .timeout_seconds = 60,
                           .chrome_path = os::path_to_utf8(chrome),
                           .launch_if_needed = true,
                           .new_chrome = false});
    ADD_FAILURE() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + url);
    std::string cause;
    try {
      std::rethrow_exception(e.cause());
    } catch (const std::exception& c) {
      cause = c.what();
    }
    EXPECT_EQ(cause, "the launched browser (process " + std::to_string(*svc.launched_process_id) +
                         ") ended with exit status 1");
  }
  ASSERT_TRUE(svc.launched_process_id);
  EXPECT_TRUE(os::process_has_ended(*svc.launched_process_id));
  EXPECT_EQ(os::child_exit_status(*svc.launched_process_id)->value, 1);
}

class WindowsProfileRemoval : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv env;
  fs::path home = tmp / os::path_from_utf8("Ünal home");
  fs::path root = home / ".mervik" / "chrome-profiles";
  fs::path profile = root / "amazon-rufus-9222";
  BrowserAttachService svc;

  void SetUp() override {
    fs::create_directories(profile);
    env.set("USERPROFILE", os::path_to_utf8(home));
  }
};

TEST_F(WindowsProfileRemoval, ReadOnlyFilesAndLongPathsAreRemoved) {
  test_support::write_file(profile / "Default" / "Cookies", "secret");
  ::SetFileAttributesW((profile / "Default" / "Cookies").c_str(), FILE_ATTRIBUTE_READONLY);
  ::SetFileAttributesW((profile / "Default").c_str(), FILE_ATTRIBUTE_READONLY);
  // Deeper than MAX_PATH: made through the \\?\ form.
  std::wstring deep = L"\\\\?\\" + profile.native();
  for (int i = 0; i < 12; ++i) {
    deep += L"\\" + std::wstring(30, static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr)) << ::GetLastError();
  }
  ASSERT_GT(deep.size(), 300u);
  const std::wstring file = deep + L"\\leaf.txt";
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);

  EXPECT_TRUE(svc.clear_owned_profile());
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(svc.clear_owned_profile());
}

TEST_F(WindowsProfileRemoval, HomeNamedInAnotherCase) {
  std::wstring upper = home.native();
  ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  env.set("USERPROFILE", windows_test::narrow(upper));
  test_support::write_file(profile / "x", "x");
  EXPECT_TRUE(svc.clear_owned_profile());
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(WindowsProfileRemoval, ARegularFileIsRefused) {
  fs::remove(profile);
  test_support::write_file(profile, "not a directory");
  try {
    svc.clear_owned_profile();
    ADD_FAILURE() << "no error";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_STREQ(e.what(), "mervik Rufus Chrome profile 不是目录，拒绝删除。");
  }
  EXPECT_TRUE(fs::exists(profile));
}

}  // namespace
