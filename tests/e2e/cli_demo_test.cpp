// `mervik amazon-rufus demo`: offline, self-contained, and tidy on the way out.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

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

TEST(DemoE2E, AMissingChromiumIsReportedNotCrashedOn) {
  e2e::RunResult r =
      e2e::run_mervik({"amazon-rufus", "demo", "--chrome-path", "/nonexistent/chromium"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("--chrome-path"), std::string::npos) << r.err;
}

}  // namespace
