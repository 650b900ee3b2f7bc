// `mervik amazon-rufus demo`: offline, self-contained, and tidy on the way out.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/mervik_run.hpp"
#include "tests/support/chromium_process.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DemoE2E, RunsTheWholeWatchAndLeavesNothingBehind) {
  MERVIK_REQUIRE_CHROMIUM();
  e2e::ScratchDir tmp;   // the demo's TMPDIR: its scratch directory must be gone afterwards
  e2e::ScratchDir home;  // the user's home must not get an owned profile from the demo
  fs::path out = tmp.path() / "demo.json";
  e2e::RunOptions options;
  options.env["TMPDIR"] = tmp.path().string();
  options.env["HOME"] = home.path().string();
  if (auto chromium = test_support::find_chromium()) {
    options.env["PATH"] = fs::path(*chromium).parent_path().string() + ":/usr/bin:/bin";
  }
  e2e::RunResult r = e2e::run_mervik({"amazon-rufus", "demo", "-o", out.string()}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("demo: sign-in detected: yes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("demo: seed request: /rufus/cl/streaming (tab id fixture-tab-1)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" cookies\n"), std::string::npos) << r.err;

  EXPECT_EQ(e2e::file_mode(out), 0600u);
  auto result = boost::json::parse(e2e::read_file(out)).as_object();
  EXPECT_TRUE(result.at("login_detected").as_bool());
  const auto& cookies = result.at("storage_state").at("cookies").as_array();
  ASSERT_FALSE(cookies.empty());
  for (const auto& c : cookies) {
    std::string value(c.at("value").as_string());
    if (value.size() >= 6) {
      EXPECT_EQ(r.err.find(value), std::string::npos) << "cookie value on stderr";
    }
  }

  // Only the output file is left in TMPDIR; no browser of the demo is still running.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"demo.json"});
  EXPECT_TRUE(e2e::processes_mentioning(tmp.path().string()).empty());
  EXPECT_FALSE(fs::exists(home.path() / ".mervik"));
}

// SIGTERM and SIGHUP take the Ctrl-C path: the demo stops its Chromium, removes its
// temporary profile and says in one line why it ended.
TEST(DemoE2E, TerminationAndHangupLeaveNothingBehind) {
  MERVIK_REQUIRE_CHROMIUM();
  struct Case {
    int sig, exit_code;
    const char* message;
    bool in_watch;  // once the watch runs; else as soon as Chromium has started
  };
  for (const Case& c :
       {Case{SIGTERM, 143, "Terminated.\n", false}, Case{SIGHUP, 129, "Hung up.\n", false},
        Case{SIGTERM, 143, "Terminated.\n", true}}) {
    SCOPED_TRACE(std::string(c.message) + (c.in_watch ? " in the watch" : " at the start"));
    e2e::ScratchDir tmp;
    e2e::ScratchDir home;
    e2e::RunOptions options;
    options.env["TMPDIR"] = tmp.path().string();
    options.env["HOME"] = home.path().string();
    options.limit = std::chrono::seconds(120);
    // The signal lands once the demo's Chromium has started (its wrapper wrote the pid), or
    // once the watch waits for the sign-in.
    bool sent = false;
    options.watcher = [&](pid_t pid, const std::string& err, std::chrono::milliseconds) {
      if (sent) return;
      if (c.in_watch) {
        if (err.find("watch: waiting for sign-in") != std::string::npos) {
          ::kill(pid, c.sig);
          sent = true;
        }
        return;
      }
      for (const auto& e : fs::directory_iterator(tmp.path())) {
        if (fs::exists(e.path() / "browser.pid")) {
          ::kill(pid, c.sig);
          sent = true;
        }
      }
    };
    e2e::RunResult r = e2e::run_mervik({"amazon-rufus", "demo"}, options);
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;

    // Chromium's helpers may take a moment after its main process.
    auto left = e2e::processes_mentioning(tmp.path().string());
    for (int i = 0; i < 100 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      left = e2e::processes_mentioning(tmp.path().string());
    }
    EXPECT_TRUE(left.empty());
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::vector<std::string> stayed;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      stayed.push_back(e.path().lexically_relative(tmp.path()).string());
    }
    EXPECT_TRUE(stayed.empty()) << testing::PrintToString(stayed);
    EXPECT_FALSE(fs::exists(home.path() / ".mervik"));
  }
}

TEST(DemoE2E, AMissingChromiumIsReportedNotCrashedOn) {
  e2e::RunResult r =
      e2e::run_mervik({"amazon-rufus", "demo", "--chrome-path", "/nonexistent/chromium"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("--chrome-path"), std::string::npos) << r.err;
}

}  // namespace
