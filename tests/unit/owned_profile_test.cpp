#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/url_error.hpp"
#include "os/profile_lock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/service_fixture.hpp"

using namespace test_support;
namespace fs = std::filesystem;
using amazon_rufus::domain::ChromeCdpUnavailableError;

namespace {

const std::string kOutsideRoot = "拒绝删除非 mervik Rufus Chrome profile";
const std::string kWrongName = "拒绝删除非 Rufus 调试 Chrome profile";
const std::string kNotDirectory = "mervik Rufus Chrome profile 不是目录，拒绝删除。";
const std::string kRemovalFailed =
    "无法删除 mervik Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。";

struct Layout {
  fs::path tmp, home, root;
  fs::path profile(int port) const { return root / ("amazon-rufus-" + std::to_string(port)); }
};

void make_profile(const fs::path& dir) {
  write_file(dir / "Local State", "{}");
  write_file(dir / "Default" / "Preferences", "{}");
  fs::create_directories(dir / "Default" / "Cache" / "empty");
}

// Makes a file impossible to unlink for as long as it lives: immutable for root (who
// ignores permissions), a read-only parent directory for anyone else.
class Undeletable {
 public:
  explicit Undeletable(const fs::path& file) : file_(file) {
    if (::geteuid() == 0) {
      set_immutable(true);
    } else {
      fs::permissions(file_.parent_path(), fs::perms(0555));
    }
  }
  ~Undeletable() {
    if (::geteuid() == 0) {
      set_immutable(false);
    } else {
      fs::permissions(file_.parent_path(), fs::perms(0755));
    }
  }

 private:
  void set_immutable(bool on) {
    int fd = ::open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "cannot set the immutable flag here";
    ::close(fd);
  }
  fs::path file_;
};

}  // namespace

TEST(ClearOwnedProfile, EveryCase) {
  struct Case {
    std::string name;
    std::string cdp_url;
    std::function<void(const Layout&)> setup;
    std::optional<bool> result;  // absent: a refusal with `message`
    std::string message;
    bool cause = false;
    std::function<void(const Layout&)> after;
  };
  const Case cases[] = {
      {"default endpoint removes the 9222 tree, nothing else", "",
       [](const Layout& l) {
         make_profile(l.profile(9222));
         make_profile(l.profile(9333));
       },
       true, "", false,
       [](const Layout& l) {
         EXPECT_FALSE(fs::exists(l.profile(9222)));
         EXPECT_TRUE(fs::exists(l.profile(9333) / "Local State"));
         EXPECT_TRUE(fs::is_directory(l.root));
       }},
      {"another port removes only its own", "http://127.0.0.1:9333/",
       [](const Layout& l) {
         make_profile(l.profile(9222));
         make_profile(l.profile(9333));
       },
       true, "", false,
       [](const Layout& l) {
         EXPECT_FALSE(fs::exists(l.profile(9333)));
         EXPECT_TRUE(fs::exists(l.profile(9222) / "Local State"));
       }},
      {"nothing there", "http://127.0.0.1:9222", [](const Layout&) {}, false, "", false, {}},
      {"not even a profile root",
       "http://127.0.0.1:9222",
       [](const Layout& l) { fs::remove_all(l.home / ".mervik"); },
       false,
       "",
       false,
       {}},
      {"link to a directory outside the root", "",
       [](const Layout& l) {
         make_profile(l.tmp / "elsewhere");
         fs::create_directory_symlink(l.tmp / "elsewhere", l.profile(9222));
       },
       std::nullopt, kOutsideRoot, true,
       [](const Layout& l) {
         EXPECT_TRUE(fs::is_symlink(l.profile(9222)));
         EXPECT_TRUE(fs::exists(l.tmp / "elsewhere" / "Local State"));
       }},
      {"link to another directory inside the root", "",
       [](const Layout& l) {
         make_profile(l.root / "other");
         fs::create_directory_symlink(l.root / "other", l.profile(9222));
       },
       std::nullopt, kWrongName, false,
       [](const Layout& l) { EXPECT_TRUE(fs::exists(l.root / "other" / "Local State")); }},
      {"link to the root itself", "",
       [](const Layout& l) {
         make_profile(l.profile(9333));
         fs::create_directory_symlink(l.root, l.profile(9222));
       },
       std::nullopt, kWrongName, false,
       [](const Layout& l) { EXPECT_TRUE(fs::exists(l.profile(9333) / "Local State")); }},
      {"a regular file", "", [](const Layout& l) { write_file(l.profile(9222), "x"); },
       std::nullopt, kNotDirectory, false,
       [](const Layout& l) { EXPECT_TRUE(fs::is_regular_file(l.profile(9222))); }},
      // A dangling link is followed like any other: it is judged by where it points.
      {"a dangling link out of the root", "",
       [](const Layout& l) { fs::create_directory_symlink(l.tmp / "gone", l.profile(9222)); },
       std::nullopt, kOutsideRoot, true,
       [](const Layout& l) { EXPECT_TRUE(fs::is_symlink(l.profile(9222))); }},
      {"a dangling link inside the root", "",
       [](const Layout& l) { fs::create_directory_symlink("gone", l.profile(9222)); }, std::nullopt,
       kWrongName, false, [](const Layout& l) { EXPECT_TRUE(fs::is_symlink(l.profile(9222))); }},
      {"a dangling link through a dangling link", "",
       [](const Layout& l) {
         fs::create_directory_symlink(l.tmp / "gone", l.root / "hop");
         fs::create_directory_symlink("hop/amazon-rufus-9222", l.profile(9222));
       },
       std::nullopt, kOutsideRoot, true,
       [](const Layout& l) { EXPECT_TRUE(fs::is_symlink(l.profile(9222))); }},
      {"a dangling link to the expected name deeper in the root", "",
       [](const Layout& l) {
         fs::create_directory_symlink(l.root / "sub" / "amazon-rufus-9222", l.profile(9222));
       },
       false, "", false, [](const Layout& l) { EXPECT_TRUE(fs::is_symlink(l.profile(9222))); }},
      {"the root reached through a link", "",
       [](const Layout& l) {
         fs::remove_all(l.home / ".mervik");
         make_profile(l.tmp / "real" / "chrome-profiles" / "amazon-rufus-9222");
         fs::create_directory_symlink(l.tmp / "real", l.home / ".mervik");
       },
       true, "", false,
       [](const Layout& l) {
         EXPECT_FALSE(fs::exists(l.tmp / "real" / "chrome-profiles" / "amazon-rufus-9222"));
         EXPECT_TRUE(fs::is_directory(l.tmp / "real" / "chrome-profiles"));
       }},
      {"links inside the tree are removed, never followed", "",
       [](const Layout& l) {
         make_profile(l.profile(9222));
         make_profile(l.tmp / "precious");
         fs::create_directory_symlink(l.tmp / "precious", l.profile(9222) / "Default" / "dir-link");
         fs::create_symlink(l.tmp / "precious" / "Local State", l.profile(9222) / "file-link");
       },
       true, "", false,
       [](const Layout& l) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(l.profile(9222))));
         EXPECT_TRUE(fs::exists(l.tmp / "precious" / "Local State"));
         EXPECT_TRUE(fs::exists(l.tmp / "precious" / "Default" / "Preferences"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ServiceFixture f;
    Layout l{tmp.path(), tmp / "home", tmp / "home" / ".mervik" / "chrome-profiles"};
    fs::create_directories(l.root);
    f.env->home_dir = l.home;
    c.setup(l);
    amazon_rufus::services::ClearProfileOptions options;
    if (!c.cdp_url.empty()) options.cdp_url = c.cdp_url;
    try {
      const bool removed = f.service.clear_owned_profile(options);
      ASSERT_TRUE(c.result.has_value()) << "no refusal";
      EXPECT_EQ(removed, *c.result);
    } catch (const ChromeCdpUnavailableError& e) {
      ASSERT_FALSE(c.result.has_value()) << "refused: " << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
        EXPECT_EQ(e.cause() != nullptr, c.cause);
      }
    }
    if (c.after) c.after(l);
  }
}

TEST(ClearOwnedProfile, AFailedRemovalNamesTheSystemErrorAndKeepsWhatRemains) {
  TempDir tmp;
  ServiceFixture f;
  f.env->home_dir = tmp / "home";
  const fs::path profile = tmp / "home/.mervik/chrome-profiles/amazon-rufus-9222";
  make_profile(profile);
  write_file(profile / "Default" / "Lock", "");
  {
    Undeletable lock(profile / "Default" / "Lock");
    try {
      f.service.clear_owned_profile();
      ADD_FAILURE() << "removed";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(e.what(), kRemovalFailed);
      EXPECT_THROW(std::rethrow_exception(e.cause()), fs::filesystem_error);
    }
  }
  EXPECT_TRUE(fs::exists(profile / "Default" / "Lock"));
  EXPECT_TRUE(f.service.clear_owned_profile());
}

TEST(ClearOwnedProfile, AnUnreadablePortPassesThrough) {
  ServiceFixture f;
  EXPECT_THROW(f.service.clear_owned_profile({.cdp_url = "http://127.0.0.1:70000"}),
               amazon_rufus::services::UrlError);
}

namespace {

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace

TEST(ClearOwnedProfile, ALockNamingALiveProcessRefusesAStaleOneDoesNot) {
  using Holder = amazon_rufus::services::ProfileInUseError::Holder;
  struct Case {
    std::string name;
    std::string lock_target;  // what SingletonLock points to
    bool refused;
    std::optional<std::int64_t> pid;  // the holder named
    std::string host;                 // set for another host's lock
  };
  const Case cases[] = {
      {"this host, a live process", host_name() + "-" + std::to_string(::getpid()), true,
       ::getpid(), ""},
      {"this host, a process that has ended", host_name() + "-" + std::to_string(dead_pid()), false,
       std::nullopt, ""},
      {"another host: cannot be checked from here", "other-host.example-4242", true, 4242,
       "other-host.example"},
      {"not a lock this browser family writes", "garbage", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ServiceFixture f;
    f.env->home_dir = tmp / "home";
    const fs::path profile = tmp / "home/.mervik/chrome-profiles/amazon-rufus-9222";
    make_profile(profile);
    fs::create_symlink(c.lock_target, profile / "SingletonLock");
    try {
      EXPECT_TRUE(f.service.clear_owned_profile());
      EXPECT_FALSE(c.refused) << "removed under a live lock";
      EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
    } catch (const amazon_rufus::services::ProfileInUseError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      const Holder& h = e.holder();
      EXPECT_EQ(h.pid, c.pid);
      EXPECT_EQ(h.host, c.host);
      EXPECT_EQ(h.lock_file, profile / "SingletonLock");
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.pid.value_or(0))), std::string::npos)
          << e.what();
      EXPECT_TRUE(fs::exists(profile / "Default" / "Preferences"));
    }
  }
}

// After a browser was ended from outside: its own lock, links and socket directory go;
// nothing that names another process, and nothing else in that directory.
TEST(EndedBrowserLock, OnlyWhatTheEndedBrowserLeftIsRemoved) {
  const pid_t ended = dead_pid();
  struct Case {
    std::string name;
    std::string lock_target;
    bool extra_file;  // something else sits in the socket's directory
    bool removed;
  };
  const Case cases[] = {
      {"the ended browser's", host_name() + "-" + std::to_string(ended), false, true},
      {"the ended browser's, another file beside its socket",
       host_name() + "-" + std::to_string(ended), true, true},
      {"another process that has ended", host_name() + "-" + std::to_string(dead_pid()), false,
       false},
      {"a live process", host_name() + "-" + std::to_string(::getpid()), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path profile = tmp / "profile";
    const fs::path socket_dir = tmp / "org.chromium.Chromium.abc123";
    fs::create_directories(profile);
    fs::create_directories(socket_dir);
    std::ofstream(socket_dir / "SingletonSocket") << "";
    fs::create_symlink(profile / "SingletonCookie", socket_dir / "SingletonCookie");
    if (c.extra_file) std::ofstream(socket_dir / "keep") << "mine";
    fs::create_symlink(c.lock_target, profile / "SingletonLock");
    fs::create_symlink(socket_dir / "SingletonSocket", profile / "SingletonSocket");
    fs::create_symlink("1234567890", profile / "SingletonCookie");

    EXPECT_EQ(os::remove_ended_browser_lock(profile, ended), c.removed);
    for (const char* link : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(profile / link)), !c.removed) << link;
    }
    EXPECT_EQ(fs::exists(socket_dir), !c.removed || c.extra_file);
    if (c.extra_file) {
      EXPECT_TRUE(fs::exists(socket_dir / "keep"));
    }
  }
}
