// The tool's view of the machine it runs on, end to end: `doctor` against what may hold the
// DevTools port and the owned profile, and `clear-profile` against a profile a browser runs on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdp/client.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_tool;
using test_support::ToolResult;

fs::path owned_profile(const fs::path& home, int port) {
  return home / ".mervik" / "chrome-profiles" / ("amazon-rufus-" + std::to_string(port));
}

// The process id a browser profile's lock names (the browser itself, not a wrapper script).
pid_t lock_pid(const fs::path& profile) {
  const std::string target = fs::read_symlink(profile / "SingletonLock").string();
  return static_cast<pid_t>(std::stol(target.substr(target.rfind('-') + 1)));
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ClearProfile, RefusesAProfileABrowserRunsOnWhateverItsPortThenRemovesItOnceItEnded) {
  MERVIK_REQUIRE_CHROMIUM();
  test_support::TempDir home;
  const int owned_port = test_support::closed_port();
  const fs::path profile = owned_profile(home.path(), owned_port);
  // The browser listens on a port of its own, not on the one whose profile it runs on.
  auto browser = std::make_unique<test_support::ChromiumProcess>(
      test_support::ChromiumOptions{.user_data_dir = profile});
  ASSERT_NE(browser->port(), owned_port);
  // Chrome, Edge and Chromium lock a profile before their DevTools port opens; headless-shell
  // builds keep no lock at all, so there is nothing for the refusal to find.
  if (!fs::is_symlink(profile / "SingletonLock")) {
    GTEST_SKIP() << browser->executable()
                 << " keeps no profile lock (SingletonLock): the refusal is checked on a browser "
                    "that does, such as Debian's Chromium";
  }
  const pid_t holder = lock_pid(profile);
  const std::string cdp_url = "http://127.0.0.1:" + std::to_string(owned_port);
  const test_support::ToolEnv env{{"HOME", home.path().string()}, {"LC_ALL", "C.UTF-8"}};

  ToolResult r = run_tool({"amazon-rufus", "clear-profile", "--cdp-url", cdp_url}, 2min, env);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("in use by process " + std::to_string(holder)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(profile.string()), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(fs::is_directory(profile / "Default"));

  // Killed, the browser leaves its lock behind: a stale lock does not hold the removal up.
  browser->kill_hard();
  ASSERT_TRUE(test_support::eventually([&] { return process_gone(holder); }, 60s));
  ASSERT_TRUE(fs::is_symlink(profile / "SingletonLock"));
  r = run_tool({"amazon-rufus", "clear-profile", "--cdp-url", cdp_url}, 2min, env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Removed the browser profile owned by mervik for port " +
                       std::to_string(owned_port) + ": " + profile.string() + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
}

// ---- doctor ----------------------------------------------------------------------------

namespace doctor {

struct Run {
  std::optional<int> code;
  boost::json::object report;
  std::string out, err;
};

// A browser command that runs as root too, as a user there would write it.
fs::path no_sandbox_wrapper(const fs::path& dir) {
  const fs::path script = dir / "chromium-no-sandbox";
  std::ofstream(script) << "#!/bin/sh\nexec '" << *test_support::find_chromium()
                        << "' --no-sandbox \"$@\"\n";
  fs::permissions(script, fs::perms(0755));
  return script;
}

// `chrome_path`: the browser a launch would use (default: Chromium, wrapped to run as root).
Run run_doctor(const fs::path& home, int port, std::vector<std::string> extra = {},
               std::optional<fs::path> chrome_path = std::nullopt) {
  std::vector<std::string> args = {"amazon-rufus",
                                   "doctor",
                                   "--json",
                                   "--cdp-url",
                                   "http://127.0.0.1:" + std::to_string(port),
                                   "--chrome-path",
                                   chrome_path.value_or(no_sandbox_wrapper(home)).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const test_support::ToolEnv env{{"HOME", home.string()}, {"LC_ALL", "C.UTF-8"}};
  ToolResult r = run_tool(args, 2min, env);
  Run run{r.code, {}, r.out, r.err};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.out, ec);
  EXPECT_FALSE(ec) << "stdout is not one JSON document: " << r.out << r.err;
  if (!ec && v.is_object()) run.report = v.as_object();
  EXPECT_EQ(test_support::crash_marks(r.err), "");
  return run;
}

const boost::json::object& check(const Run& run, const std::string& id) {
  static const boost::json::object none;
  if (const auto* list = run.report.if_contains("checks")) {
    for (const auto& c : list->as_array()) {
      if (c.as_object().at("check").as_string() == id) return c.as_object();
    }
  }
  ADD_FAILURE() << "no check " << id << " in " << run.out;
  return none;
}

std::string str(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string lock_target(pid_t pid) {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return std::string(name) + "-" + std::to_string(pid);
}

// What lies under `dir`: each entry's path with its link target or size.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else {
      out[name] = it->is_regular_file() ? std::to_string(it->file_size()) : "dir";
    }
  }
  return out;
}

pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace doctor

TEST(Doctor, WhatHoldsThePortAndTheProfile) {
  MERVIK_REQUIRE_CHROMIUM();
  using test_support::LoopbackHttpServer;
  struct Case {
    std::string name;
    // Sets the scene for `home` and returns the port to check.
    std::function<int(const fs::path& home)> setup;
    std::string port_status, holder;
    std::string profile_status, lock;
    int exit_code;
    bool no_browser = false;  // --chrome-path names nothing
  };
  std::unique_ptr<LoopbackHttpServer> server;
  const Case cases[] = {
      {"nothing on the port, no profile yet",
       [](const fs::path&) { return test_support::closed_port(); }, "ok", "nothing", "ok", "", 0},
      {"a plain HTTP server",
       [&](const fs::path&) {
         server = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::status(404, "nope"));
         return server->port();
       },
       "fail", "http", "ok", "", 1},
      {"a bare listener that never answers",
       [&](const fs::path&) {
         server = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::silent());
         return server->port();
       },
       "fail", "silent", "ok", "", 1},
      {"a stale lock of an ended process",
       [](const fs::path& home) {
         const int port = test_support::closed_port();
         fs::create_directories(owned_profile(home, port) / "Default");
         fs::create_symlink(doctor::lock_target(doctor::ended_pid()),
                            owned_profile(home, port) / "SingletonLock");
         return port;
       },
       "ok", "nothing", "ok", "stale", 0},
      {"a live lock of a process that does not answer on the port",
       [](const fs::path& home) {
         const int port = test_support::closed_port();
         fs::create_directories(owned_profile(home, port) / "Default");
         fs::create_symlink(doctor::lock_target(::getpid()),
                            owned_profile(home, port) / "SingletonLock");
         return port;
       },
       "ok", "nothing", "fail", "live", 1},
      {"no browser to launch and none on the port",
       [](const fs::path&) { return test_support::closed_port(); }, "ok", "nothing", "ok", "", 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir home;
    const int port = c.setup(home.path());
    const auto before = doctor::tree_of(home.path() / ".mervik");
    const doctor::Run run = c.no_browser ? doctor::run_doctor(home.path(), port, {"US"},
                                                              home.path() / "no-such-browser")
                                         : doctor::run_doctor(home.path(), port, {"US"});
    EXPECT_EQ(run.code, c.exit_code) << run.out << run.err;
    EXPECT_EQ(run.report.at("watch_can_run").as_bool(), c.exit_code == 0);
    // Nothing made, taken over or removed: not the profile, not a stale lock.
    EXPECT_EQ(doctor::tree_of(home.path() / ".mervik"), before);
    const auto& port_check = doctor::check(run, "port");
    EXPECT_EQ(doctor::str(port_check, "status"), c.port_status) << run.out;
    EXPECT_EQ(doctor::str(port_check, "holder"), c.holder) << run.out;
    if (c.port_status == "fail") {
      EXPECT_NE(doctor::str(port_check, "todo").find("--cdp-url http://127.0.0.1:"),
                std::string::npos)
          << run.out;
    }
    const auto& profile = doctor::check(run, "profile");
    EXPECT_EQ(doctor::str(profile, "status"), c.profile_status) << run.out;
    EXPECT_EQ(doctor::str(profile, "lock"), c.lock) << run.out;
    const auto& browser = doctor::check(run, "browser");
    EXPECT_EQ(doctor::str(browser, "status"), c.no_browser ? "fail" : "ok") << run.out;
    if (c.no_browser) {
      EXPECT_NE(doctor::str(browser, "found").find("--chrome-path names does not exist"),
                std::string::npos)
          << run.out;
    }
    if (!c.no_browser) {  // as root, with no wrapper adding --no-sandbox, a launch fails too
      EXPECT_EQ(doctor::str(doctor::check(run, "root"), "status"), "ok") << run.out;
    }
    // No browser to ask about cookies: the sign-in is not known, and the way to it is named.
    const auto& sign_in = doctor::check(run, "sign_in");
    EXPECT_EQ(doctor::str(sign_in, "status"), "warn") << run.out;
    EXPECT_NE(doctor::str(sign_in, "todo")
                  .find("`mervik amazon-rufus init US --cdp-url "
                        "http://127.0.0.1:" +
                        std::to_string(port) + " --chrome-path "),
              std::string::npos)
        << run.out;
    server.reset();
  }
}

// As root, the way to start the browser by hand is a command to paste as it stands: the
// browser's path and the profile's, each with a space in it, are quoted for the shell.
TEST(Doctor, TheCommandToStartTheBrowserByHandQuotesPathsWithSpaces) {
  MERVIK_REQUIRE_CHROMIUM();
  if (::geteuid() != 0) GTEST_SKIP() << "doctor shows this command to root only";
  test_support::TempDir dir;
  const fs::path home = dir.path() / "my home";
  const fs::path tools = dir.path() / "my tools";
  fs::create_directories(home);
  fs::create_directories(tools);
  // A browser command that does not add --no-sandbox, as root cannot launch it.
  const fs::path browser = tools / "chromium";
  std::ofstream(browser) << "#!/bin/sh\nexec '" << *test_support::find_chromium() << "' \"$@\"\n";
  fs::permissions(browser, fs::perms(0755));
  const int port = test_support::closed_port();
  const doctor::Run run = doctor::run_doctor(home, port, {"US"}, browser);
  const auto& root = doctor::check(run, "root");
  ASSERT_EQ(doctor::str(root, "status"), "fail") << run.out;
  const std::string start = "'" + browser.string() +
                            "' --no-sandbox --remote-debugging-port=" + std::to_string(port) +
                            " --user-data-dir='" + owned_profile(home, port).string() + "'";
  EXPECT_NE(doctor::str(root, "todo").find(start), std::string::npos) << run.out;
}

TEST(Doctor, NothingOnALoopbackAddressALaunchedBrowserDoesNotListenOn) {
  test_support::TempDir home;
  const std::string port = std::to_string(test_support::closed_port());
  const test_support::ToolEnv env{{"HOME", home.path().string()}, {"LC_ALL", "C.UTF-8"}};
  for (const std::string host : {"[::1]", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const ToolResult r =
        run_tool({"amazon-rufus", "doctor", "--json", "--cdp-url", "http://" + host + ":" + port},
                 2min, env);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    boost::system::error_code ec;
    const boost::json::value report = boost::json::parse(r.out, ec);
    ASSERT_FALSE(ec) << r.out << r.err;
    const doctor::Run run{r.code, report.as_object(), r.out, r.err};
    const auto& port_check = doctor::check(run, "port");
    EXPECT_EQ(doctor::str(port_check, "status"), "fail") << r.out;
    EXPECT_NE(doctor::str(port_check, "todo")
                  .find("--no-launch, or use --cdp-url http://127.0.0.1:" + port),
              std::string::npos)
        << r.out;
  }
}

TEST(Doctor, ADevToolsBrowserOnTheOwnedProfileOrOnAnother) {
  MERVIK_REQUIRE_CHROMIUM();
  test_support::TempDir home;
  const int port = test_support::closed_port();
  const fs::path profile = owned_profile(home.path(), port);
  bool keeps_lock = false;
  {
    test_support::ChromiumProcess browser({.user_data_dir = profile, .port = port});
    // Doctor tells the owned profile by its lock; a headless-shell build keeps none, so there
    // only the checks that need no lock run.
    keeps_lock = fs::is_symlink(profile / "SingletonLock");
    // A sign-in cookie, whose value must never be shown. Ten days on, on a whole minute
    // (the browser caps an expiry at 400 days).
    const std::time_t expires = (std::time(nullptr) / 60 + 10 * 24 * 60) * 60;
    std::tm utc{};
    ::gmtime_r(&expires, &utc);
    char expiry[64];
    std::strftime(expiry, sizeof expiry, "%Y-%m-%d %H:%M UTC", &utc);
    {
      auto launcher = cdp::client_factory()();
      auto b = launcher->start()->chromium()->connect_over_cdp(browser.cdp_url());
      boost::json::object cookie{
          {"name", "at-main"},       {"value", "SECRET-COOKIE-VALUE"},
          {"domain", ".amazon.com"}, {"path", "/"},
          {"secure", true},          {"expires", static_cast<double>(expires)}};
      b->new_browser_cdp_session()->send("Storage.setCookies",
                                         {{"cookies", boost::json::array{cookie}}});
      launcher->stop();
    }
    doctor::Run run = doctor::run_doctor(home.path(), port, {"US"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const auto& port_check = doctor::check(run, "port");
    EXPECT_EQ(doctor::str(port_check, "holder"), "devtools");
    EXPECT_NE(doctor::str(port_check, "browser").find("Chrome/"), std::string::npos);
    if (keeps_lock) {
      EXPECT_EQ(doctor::str(port_check, "status"), "ok") << run.out;
      EXPECT_TRUE(port_check.at("on_owned_profile").as_bool()) << run.out;
      const auto& profile_check = doctor::check(run, "profile");
      EXPECT_EQ(doctor::str(profile_check, "status"), "ok") << run.out;
      EXPECT_EQ(doctor::str(profile_check, "lock"), "live");
    }
    const auto& sign_in = doctor::check(run, "sign_in");
    EXPECT_EQ(doctor::str(sign_in, "status"), "ok") << run.out;
    EXPECT_NE(doctor::str(sign_in, "found").find("at-main (expires " + std::string(expiry) + ")"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("SECRET-COOKIE-VALUE"), std::string::npos);
    EXPECT_EQ(run.err.find("SECRET-COOKIE-VALUE"), std::string::npos);

    // The lines say the same, one per check; a country where nobody signed in is a warning.
    const test_support::ToolEnv env{{"HOME", home.path().string()}, {"LC_ALL", "C.UTF-8"}};
    ToolResult text = run_tool({"amazon-rufus", "doctor", "DE", "--cdp-url", browser.cdp_url(),
                                "--chrome-path", doctor::no_sandbox_wrapper(home.path()).string()},
                               2min, env);
    EXPECT_EQ(text.code, 0) << text.out << text.err;
    EXPECT_NE(text.out.find((keeps_lock ? "\nok   port 127.0.0.1:" : "\nwarn port 127.0.0.1:") +
                            std::to_string(port) + ": a DevTools browser answers ("),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\nwarn sign-in DE: not signed in to https://www.amazon.de/"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("To do: watch waits for you to sign in"), std::string::npos);
    EXPECT_TRUE(text.out.ends_with("watch can run now.\n")) << text.out;
  }
  // Another browser on its own profile answers the port: watch can run, with a warning.
  test_support::ChromiumProcess other;
  doctor::Run run = doctor::run_doctor(home.path(), other.port());
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  const auto& port_check = doctor::check(run, "port");
  EXPECT_EQ(doctor::str(port_check, "status"), "warn") << run.out;
  EXPECT_FALSE(port_check.at("on_owned_profile").as_bool()) << run.out;
  EXPECT_NE(doctor::str(port_check, "found").find("on another profile"), std::string::npos);
  if (!keeps_lock) {
    GTEST_SKIP() << other.executable()
                 << " keeps no profile lock (SingletonLock): that the browser on the port runs on "
                    "mervik's profile is checked on a browser that does, such as Debian's Chromium";
  }
}

}  // namespace
