// Links at the owned profile's place and inside it are never followed: the link goes, what
// it names stays. Windows makes junctions and directory symbolic links here; Wine 8 makes
// neither (CreateSymbolicLinkW does nothing, FSCTL_SET_REPARSE_POINT is not supported), but
// it shows the host's Unix symbolic links as reparse points, so the harness prepares those
// under MERVIK_TEST_LINK_FIXTURE (see scripts/test).

// clang-format off
#include <windows.h>
#include <winioctl.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/path_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/windows/windows_support.hpp"

namespace fs = std::filesystem;
using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::services::BrowserAttachService;
using windows_test::ScopedEnv;

namespace {

const std::string kOutside = "拒绝删除非 mervik Rufus Chrome profile";
const std::string kWrongName = "拒绝删除非 Rufus 调试 Chrome profile";

bool is_reparse_point(const fs::path& p) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A junction at `at` (a new empty directory) to the directory `target`.
bool make_junction(const fs::path& at, const fs::path& target) {
  if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring subst = L"\\??\\" + target.native(), print = target.native();
  std::vector<unsigned char> buf(16 + (subst.size() + print.size() + 2) * 2);
  auto* p = buf.data();
  auto put16 = [](unsigned char* at, std::size_t v) {
    const auto w = static_cast<WORD>(v);
    std::memcpy(at, &w, 2);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(p, &tag, 4);
  put16(p + 4, buf.size() - 8);           // data length
  put16(p + 8, 0);                        // substitute name offset
  put16(p + 10, subst.size() * 2);        // its length
  put16(p + 12, (subst.size() + 1) * 2);  // print name offset
  put16(p + 14, print.size() * 2);        // its length
  std::memcpy(p + 16, subst.c_str(), subst.size() * 2);
  std::memcpy(p + 16 + (subst.size() + 1) * 2, print.c_str(), print.size() * 2);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr);
  ::CloseHandle(h);
  if (!ok) ::RemoveDirectoryW(at.c_str());
  return ok && is_reparse_point(at);
}

bool make_dir_symlink(const fs::path& at, const fs::path& target) {
  ::CreateSymbolicLinkW(
      at.c_str(), target.c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  return is_reparse_point(at);
}

std::string refusal(BrowserAttachService& svc) {
  try {
    svc.clear_owned_profile();
  } catch (const ChromeCdpUnavailableError& e) {
    return e.what();
  }
  return "(removed)";
}

// The three cases under a base that holds: outside/keep.txt; inner-home, whose profile has a
// link (in Default\) to outside; place-home, whose profile is itself a link to outside;
// inside-home, whose profile is a link to another directory of the profile root.
// Wine 8 cannot remove a host's link to a directory at all (RemoveDirectoryW looks into its
// target, DeleteFileW calls it a directory): there the removal must fail cleanly instead.
void check_cases(const fs::path& base, bool inner_link_removable) {
  ScopedEnv env;
  BrowserAttachService svc;
  const fs::path keep = base / "outside" / "keep.txt";

  env.set("USERPROFILE", os::path_to_utf8(base / "inner-home"));
  if (inner_link_removable) {
    EXPECT_TRUE(svc.clear_owned_profile());
    EXPECT_FALSE(fs::exists(base / "inner-home/.mervik/chrome-profiles/amazon-rufus-9222"));
  } else {
    EXPECT_EQ(refusal(svc),
              "无法删除 mervik Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。");
  }
  EXPECT_TRUE(fs::exists(keep)) << "a link inside the tree was followed";

  env.set("USERPROFILE", os::path_to_utf8(base / "place-home"));
  EXPECT_EQ(refusal(svc), kOutside);
  EXPECT_TRUE(is_reparse_point(base / "place-home/.mervik/chrome-profiles/amazon-rufus-9222"));
  EXPECT_TRUE(fs::exists(keep));

  env.set("USERPROFILE", os::path_to_utf8(base / "inside-home"));
  EXPECT_EQ(refusal(svc), kWrongName);
  EXPECT_TRUE(fs::is_directory(base / "inside-home/.mervik/chrome-profiles/other"));
}

TEST(WindowsProfileLinks, HostSymbolicLinksSeenAsReparsePoints) {
  const auto fixture = std::getenv("MERVIK_TEST_LINK_FIXTURE");
  if (!fixture || !*fixture)
    GTEST_SKIP() << "MERVIK_TEST_LINK_FIXTURE not set (scripts/test sets it)";
  const fs::path base = windows_test::built_file(fixture);
  ASSERT_TRUE(is_reparse_point(base / "place-home/.mervik/chrome-profiles/amazon-rufus-9222"))
      << "the fixture's links are not shown as reparse points";
  check_cases(base, /*inner_link_removable=*/!windows_test::running_under_wine());
}

TEST(WindowsProfileLinks, JunctionsAndDirectorySymbolicLinks) {
  test_support::TempDir tmp;
  const fs::path probe_target = tmp / "probe-target";
  fs::create_directories(probe_target);
  const bool junctions = make_junction(tmp / "probe-junction", probe_target);
  const bool symlinks = make_dir_symlink(tmp / "probe-link", probe_target);
  if (!junctions && !symlinks) {
    GTEST_SKIP() << "this system makes neither junctions nor directory symbolic links"
                 << (windows_test::running_under_wine() ? " (Wine)" : "");
  }
  auto link = junctions ? make_junction : make_dir_symlink;
  const fs::path base = tmp / "base";
  fs::create_directories(base / "outside");
  test_support::write_file(base / "outside" / "keep.txt", "keep");
  fs::create_directories(base / "inner-home/.mervik/chrome-profiles/amazon-rufus-9222/Default");
  ASSERT_TRUE(link(base / "inner-home/.mervik/chrome-profiles/amazon-rufus-9222/Default/out",
                   base / "outside"));
  fs::create_directories(base / "place-home/.mervik/chrome-profiles");
  ASSERT_TRUE(
      link(base / "place-home/.mervik/chrome-profiles/amazon-rufus-9222", base / "outside"));
  fs::create_directories(base / "inside-home/.mervik/chrome-profiles/other");
  ASSERT_TRUE(link(base / "inside-home/.mervik/chrome-profiles/amazon-rufus-9222",
                   base / "inside-home/.mervik/chrome-profiles/other"));
  check_cases(base, /*inner_link_removable=*/true);
  if (junctions && symlinks) {
    // The other kind inside the tree as well.
    fs::create_directories(base / "inner-home/.mervik/chrome-profiles/amazon-rufus-9222");
    ASSERT_TRUE(make_dir_symlink(base / "inner-home/.mervik/chrome-profiles/amazon-rufus-9222/s",
                                 base / "outside"));
    ScopedEnv env;
    env.set("USERPROFILE", os::path_to_utf8(base / "inner-home"));
    BrowserAttachService svc;
    EXPECT_TRUE(svc.clear_owned_profile());
    EXPECT_TRUE(fs::exists(base / "outside" / "keep.txt"));
  }
}

}  // namespace
