// mervik.exe end to end on Windows: capture, state, watch with the fixture's own sign-in and
// clear-profile against the host's real Chromium and the fixture marketplace (served from
// this process), with a home whose name holds a blank and letters beyond ASCII.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fixture/marketplace.hpp"
#include "os/path_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/windows/windows_support.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using windows_test::RunResult;
using windows_test::ScopedEnv;

namespace {

class MervikExe : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  ScopedEnv env;
  fs::path home = tmp / os::path_from_utf8("Zoë 漢字 home");
  std::string cdp;

  void SetUp() override {
    fs::create_directories(home);
    env.set("USERPROFILE", os::path_to_utf8(home));
    if (auto url = windows_test::outside_cdp_url()) cdp = *url;
  }

  RunResult mervik(std::vector<std::string> args) {
    args.insert(args.begin(), "amazon-rufus");
    return windows_test::run(windows_test::built_file(MERVIK_EXE), args);
  }

  static json::object parse(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << text;
      return {};
    }
    return v.as_object();
  }

  static std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
  }
};

const std::vector<std::string> kRecordKeys{"request_url", "request_headers", "request_body",
                                           "page_url",    "tab_id",          "asin",
                                           "country",     "captured_at"};

TEST_F(MervikExe, CaptureAndStateOnTheRealBrowser) {
  WINDOWS_TEST_REQUIRE_BROWSER();
  fixture::Marketplace site;
  const std::string product = site.product_url("B0FIXTURE1");
  RunResult r = mervik({"capture", "us", "b0fixture1", "--cdp-url", cdp, "--page-url", product});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const json::object record = parse(r.out);
  EXPECT_EQ(keys(record), kRecordKeys);
  EXPECT_EQ(record.at("asin"), "B0FIXTURE1");
  EXPECT_EQ(record.at("country"), "US");
  EXPECT_EQ(record.at("page_url").as_string(), product);
  EXPECT_EQ(record.at("tab_id"), "fixture-tab-1");
  EXPECT_NE(record.at("request_url").as_string().find("/rufus/cl/streaming"), std::string::npos);
  EXPECT_EQ(r.out.find("\r\n"), std::string::npos);  // the same bytes as on POSIX

  // The state into a file whose name is not ASCII: replaced whole.
  const fs::path out = tmp / os::path_from_utf8("état ü.json");
  test_support::write_file(out, "old");
  r = mervik({"state", "US", "--cdp-url", cdp, "--marketplace-url", site.home_url(), "-o",
              os::path_to_utf8(out)});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const json::object state = parse(test_support::read_file(out));
  EXPECT_EQ(keys(state), (std::vector<std::string>{"cookies", "origins"}));
}

TEST_F(MervikExe, WatchWaitsForTheSignInThenCaptures) {
  WINDOWS_TEST_REQUIRE_BROWSER();
  fixture::Marketplace site({.auto_sign_in_after_seconds = 1});
  RunResult r =
      mervik({"watch", "US", "B0FIXTURE1", "--cdp-url", cdp, "--marketplace-url", site.home_url(),
              "--page-url", site.product_url("B0FIXTURE1"), "--timeout", "60"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const json::object result = parse(r.out);
  EXPECT_EQ(keys(result),
            (std::vector<std::string>{"storage_state", "seed_request", "login_detected"}));
  EXPECT_EQ(result.at("login_detected"), true);
  EXPECT_EQ(keys(result.at("seed_request").as_object()), kRecordKeys);
  bool signed_in_cookie = false;
  for (const auto& c : result.at("storage_state").at("cookies").as_array()) {
    if (c.at("name") == "at-main") signed_in_cookie = true;
  }
  EXPECT_TRUE(signed_in_cookie);
}

TEST_F(MervikExe, ClearProfileAndTheChineseMessages) {
  const fs::path profile = home / ".mervik" / "chrome-profiles" / "amazon-rufus-9333";
  test_support::write_file(profile / "Default" / "Cookies", "secret");
  RunResult r = mervik({"clear-profile", "--cdp-url", "http://127.0.0.1:9333"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(fs::is_directory(profile.parent_path()));

  // A file at the profile's place: refused, in the service's own (Chinese) words, as UTF-8.
  test_support::write_file(profile, "a file");
  r = mervik({"clear-profile", "--cdp-url", "http://127.0.0.1:9333"});
  EXPECT_EQ(r.exit_code, 3u) << r.err;
  EXPECT_NE(r.err.find("mervik Rufus Chrome profile 不是目录，拒绝删除。"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(profile));

  // Arguments come in from the wide command line: a non-ASCII path reaches the tool whole.
  r = mervik({"capture", "US", "B0FIXTURE1", "--no-launch", "--cdp-url", "http://127.0.0.1:9",
              "--chrome-path", "C:\\Ünï\\chrome.exe", "--timeout", "1"});
  EXPECT_EQ(r.exit_code, 3u) << r.err;
}

TEST_F(MervikExe, ABatchFileIsNeverRunAsTheBrowser) {
  // cmd.exe would read the profile path and the rest of the line again as commands.
  const fs::path marker = tmp / "batch ran";
  const fs::path batch = tmp / "chrome.bat";
  test_support::write_file(batch, "@echo ran > \"" + os::path_to_utf8(marker) + "\"\r\n");
  for (const std::string& name : {os::path_to_utf8(batch), os::path_to_utf8(batch) + ". "}) {
    SCOPED_TRACE(name);
    RunResult r =
        mervik({"capture", "US", "B0FIXTURE1", "--launch", "--cdp-url", "http://127.0.0.1:9",
                "--chrome-path", name, "--timeout", "1", "--verbose"});
    EXPECT_EQ(r.exit_code, 3u) << r.err;
    EXPECT_EQ(r.err.rfind("无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 "
                          "--chrome-path 指定可执行文件。",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("is not a program (.exe or .com)"), std::string::npos) << r.err;
    // The reason reads as words: no message template, no unknown code.
    EXPECT_EQ(r.err.find("%1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unknown error"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(MervikExe, OutputsTheReplaceWouldRefuseAreRefusedBeforeTheWork) {
  // Exit 2 and one line, before any browser work: nothing signed in for is lost.
  const fs::path read_only = tmp / "ro.json";
  test_support::write_file(read_only, "kept");
  ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
  for (const fs::path& out :
       {tmp / "nul.json", tmp / "COM1.txt", tmp / "seed.json:stream", read_only}) {
    SCOPED_TRACE(out.string());
    RunResult r = mervik({"capture", "US", "B0FIXTURE1", "--no-launch", "--cdp-url",
                          "http://127.0.0.1:9", "--timeout", "1", "-o", os::path_to_utf8(out)});
    EXPECT_EQ(r.exit_code, 2u) << r.err;
    EXPECT_EQ(r.err.rfind("-o: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Chrome CDP"), std::string::npos) << r.err;  // no browser work
  }
  ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(test_support::read_file(read_only), "kept");
}

}  // namespace
