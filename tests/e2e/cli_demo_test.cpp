// `mervik amazon-rufus demo`: offline, self-contained, and tidy on the way out.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DemoE2E, RunsTheWholeWatchAndLeavesNothingBehind) {
  MERVIK_REQUIRE_CHROMIUM();
  test_support::TempDir tmp;   // the demo's TMPDIR: its scratch directory must be gone afterwards
  test_support::TempDir home;  // the user's home must not get an owned profile from the demo
  fs::path out = tmp.path() / "demo.json";
  test_support::ToolEnv env{{"TMPDIR", tmp.path().string()}, {"HOME", home.path().string()}};
  if (auto chromium = test_support::find_chromium()) {
    env["PATH"] = fs::path(*chromium).parent_path().string() + ":/usr/bin:/bin";
  }
  const auto r = test_support::run_tool({"amazon-rufus", "demo", "-o", out.string()},
                                        std::chrono::minutes(3), env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("demo: sign-in detected: yes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("demo: seed request: /rufus/cl/streaming (tab id fixture-tab-1)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" cookies\n"), std::string::npos) << r.err;

  EXPECT_EQ(test_support::file_mode(out), 0600u);
  auto result = boost::json::parse(test_support::read_file(out)).as_object();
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
  EXPECT_TRUE(test_support::processes_with(tmp.path().string()).empty());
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
    test_support::TempDir tmp;
    test_support::TempDir home;
    test_support::ToolProcess tool({"amazon-rufus", "demo"}, {{"TMPDIR", tmp.path().string()},
                                                              {"HOME", home.path().string()}});
    // The signal lands once the demo's Chromium has started (its wrapper wrote the pid), or
    // once the watch waits for the sign-in.
    const bool ready = test_support::eventually(
        [&] {
          if (c.in_watch) return tool.err().find("watch: waiting for sign-in") != std::string::npos;
          for (const auto& e : fs::directory_iterator(tmp.path())) {
            if (fs::exists(e.path() / "browser.pid")) return true;
          }
          return false;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(ready) << tool.err();
    tool.signal(c.sig);
    const auto code = tool.wait(std::chrono::seconds(120));
    const std::string err = tool.err();
    EXPECT_EQ(code, c.exit_code) << err;
    EXPECT_TRUE(err.ends_with(c.message)) << err;
    EXPECT_TRUE(tool.out().empty()) << tool.out();

    // Chromium's helpers may take a moment after its main process.
    std::vector<pid_t> left;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          left = test_support::processes_with(tmp.path().string());
          return left.empty();
        },
        std::chrono::seconds(10)));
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
  const auto r =
      test_support::run_tool({"amazon-rufus", "demo", "--chrome-path", "/nonexistent/chromium"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("--chrome-path"), std::string::npos) << r.err;
}

}  // namespace
