// The mervik binary end to end on a real headless Chromium and the fixture marketplace.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "net/http_get.hpp"
#include "tests/e2e/marketplace_suite.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_tool;
using test_support::ToolResult;

class CliE2E : public test_support::MarketplaceSuite<CliE2E> {
 protected:
  // Runs mervik and checks what must hold for every run: stderr carries no cookie value.
  static ToolResult run(const std::vector<std::string>& args,
                        const test_support::ToolEnv& env = {}) {
    ToolResult r = run_tool(args, std::chrono::minutes(3), env);
    EXPECT_EQ(r.err.find(marketplace_->cookie_value()), std::string::npos) << r.err;
    return r;
  }
  static std::vector<std::string> cmd(std::initializer_list<std::string> words) {
    std::vector<std::string> out = {"amazon-rufus"};
    out.insert(out.end(), words);
    return out;
  }
  static std::string cdp() { return chromium_->cdp_url(); }
};

boost::json::value parse_json(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text.substr(0, 500);
  return v;
}

const boost::json::object* find_cookie(const boost::json::value& state, const std::string& name) {
  for (const auto& c : state.at("cookies").as_array()) {
    if (c.as_object().at("name").as_string() == name) return &c.as_object();
  }
  return nullptr;
}

TEST(CliUsage, BadCommandLinesExitTwoWithoutTouchingABrowser) {
  // Linux caps one argument at 128 KiB; the 1 MB case is covered in-process.
  const std::string huge(100 * 1024, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"amazon-rufus", "init", "XX"}, "known codes: US"},
      {{"amazon-rufus", "capture", "US", "B0SHORT"}, "ASIN"},
      {{"amazon-rufus", "state", "US", "--cdp-url", "http://127.0.0.1:70000"}, "port"},
      {{"amazon-rufus", "state", "US", "--cdp-url", huge}, "too long"},
      {{"amazon-rufus", "watch", "US", "B0ABCDEF12", "--timeout", "-5"}, "--timeout"},
      {{"amazon-rufus", "state", "\xff"}, "unknown country"},
      {{"amazon-rufus"}, "a command is required"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back().substr(0, 40) << "\n" << r.err.substr(0, 400);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 400);
    EXPECT_TRUE(r.out.empty());
  }
  ToolResult help = run_tool({"amazon-rufus", "capture", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--keep-open"), std::string::npos);
}

TEST(CliUsage, VersionLanguageAndTheOwnedProfileDirectories) {
  test_support::TempDir home;
  { std::ofstream(home.path() / ".mervik") << "a file where a directory goes"; }
  test_support::TempDir fresh;
  const test_support::RefusedPort refused;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refused.port());
  using Env = test_support::ToolEnv;
  const Env english{
      {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}};
  auto with = [&](Env extra) {
    Env env = english;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  struct Case {
    std::vector<std::string> args;
    Env env;
    int code;
    std::string says;  // on stdout for exit 0, else on stderr
  };
  const std::vector<Case> cases = {
      {{"--version"}, english, 0, "mervik 0.1.0"},
      {{"version"}, english, 0, "mervik 0.1.0"},
      {{"-V"}, english, 0, "mervik 0.1.0 ("},
      // The environment's endpoint, and the command line's over it.
      {{"amazon-rufus", "state", "US", "--timeout", "1"},
       with({{"MERVIK_CDP_URL", dead}}),
       3,
       "Chrome CDP 端点不可用: " + dead + "\n"},
      {{"amazon-rufus", "state", "US", "--timeout", "1", "--cdp-url", dead + "/"},
       with({{"MERVIK_CDP_URL", "http://127.0.0.1:1"}}),
       3,
       "Chrome CDP 端点不可用: " + dead + "/\n"},
      {{"amazon-rufus", "init", "US"},
       with({{"MERVIK_CDP_URL", "http://127.0.0.1"}}),
       2,
       "MERVIK_CDP_URL needs a host and a port"},
      {{"amazon-rufus", "init", "XX"}, with({{"LANG", "zh_CN.UTF-8"}}), 2, "未知的国家代码 'XX'"},
      {{"amazon-rufus", "init", "XX"}, with({{"LC_MESSAGES", "zh_TW.UTF-8"}}), 2, "未知的国家代码"},
      {{"amazon-rufus", "init", "XX"},
       with({{"LC_ALL", "C.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}),
       2,
       "unknown country code 'XX'"},
      {{"amazon-rufus", "watch", "--help"}, with({{"LANG", "zh_CN.UTF-8"}}), 0, "用法"},
      // The domain's messages stay as they are whatever the locale.
      {{"amazon-rufus", "state", "US", "--cdp-url", dead, "--timeout", "1"},
       with({{"LANG", "en_US.UTF-8"}}),
       3,
       "Chrome CDP 端点不可用: " + dead},
      // A file where ~/.mervik must be: one line naming it.
      {{"amazon-rufus", "init", "US", "--cdp-url", dead, "--chrome-path", "/bin/true"},
       with({{"HOME", home.path().string()}}),
       3,
       "Cannot create the browser profile directory " + (home.path() / ".mervik").string()},
      // A fresh home: the directories holding the browser's cookies are owner-only.
      {{"amazon-rufus", "init", "US", "--cdp-url", dead, "--chrome-path", "/bin/true", "--timeout",
        "2"},
       with({{"HOME", fresh.path().string()}}),
       3,
       ""},
  };
  for (const auto& c : cases) {
    ToolResult r = run_tool(c.args, std::chrono::minutes(3), c.env);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("filesystem error"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test_support::read_file(home.path() / ".mervik"), "a file where a directory goes");
  const fs::path root = fresh.path() / ".mervik";
  EXPECT_EQ(test_support::file_mode(fresh.path()), 0700u);  // mkdtemp's, untouched
  EXPECT_EQ(test_support::file_mode(root), 0700u);
  EXPECT_EQ(test_support::file_mode(root / "chrome-profiles"), 0700u);
  const std::string port = dead.substr(dead.rfind(':') + 1);
  EXPECT_EQ(test_support::file_mode(root / "chrome-profiles" / ("amazon-rufus-" + port)), 0700u);
}

TEST(CliUsage, UnreachableEndpointWithoutLaunchExitsThree) {
  const test_support::RefusedPort refused;
  std::string url = "http://127.0.0.1:" + std::to_string(refused.port());
  ToolResult r = run_tool({"amazon-rufus", "state", "US", "--cdp-url", url, "--no-launch",
                           "--timeout", "1", "--verbose"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.err.rfind("Chrome CDP 端点不可用: " + url + "\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("caused by: "), std::string::npos) << r.err;  // the refused probe
  EXPECT_TRUE(r.out.empty());
}

// A browser that fails right after its launch (Chromium as root without --no-sandbox exits
// 1 at once) ends the readiness wait at once; --verbose says how it ended.
TEST(CliUsage, ALaunchedBrowserThatFailsAtOnceEndsTheWaitAtOnce) {
  test_support::TempDir home;
  const fs::path browser = home.path() / "chrome";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\nexit 1\n";
  }
  fs::permissions(browser, fs::perms::owner_all, fs::perm_options::replace);
  const test_support::RefusedPort refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port());
  test_support::ToolEnv env;
  env["HOME"] = home.path().string();
  const auto start = std::chrono::steady_clock::now();
  ToolResult r =
      test_support::run_tool({"amazon-rufus", "init", "US", "--cdp-url", url, "--chrome-path",
                              browser.string(), "--timeout", "120", "--verbose"},
                             std::chrono::minutes(3), env);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.err.rfind("Chrome CDP 端点不可用: " + url + "\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(") ended with exit status 1\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST(CliUsage, ClearProfileRemovesOnlyTheOwnedProfile) {
  test_support::TempDir home;
  fs::path root = home.path() / ".mervik" / "chrome-profiles";
  fs::create_directories(root / "amazon-rufus-9333" / "Default");
  { std::ofstream(root / "amazon-rufus-9333" / "Default" / "Cookies") << "x"; }
  fs::create_directories(root / "amazon-rufus-9222");
  const test_support::ToolEnv env{{"HOME", home.path().string()}};
  const auto clear = [&](const std::string& cdp_url) {
    return run_tool({"amazon-rufus", "clear-profile", "--cdp-url", cdp_url},
                    std::chrono::minutes(1), env);
  };

  ToolResult r = clear("http://127.0.0.1:9333");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Removed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root / "amazon-rufus-9333"));
  EXPECT_TRUE(fs::exists(root / "amazon-rufus-9222"));

  r = clear("127.0.0.1:9333");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Nothing to remove"), std::string::npos) << r.err;

  // A link standing in for the profile is refused and left alone.
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directory_symlink(home.path() / "elsewhere", root / "amazon-rufus-9444");
  r = clear("http://127.0.0.1:9444");
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("拒绝删除非 mervik Rufus Chrome profile"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_symlink(root / "amazon-rufus-9444"));
}

TEST_F(CliE2E, ClearProfileRefusesWhileABrowserAnswersOnThePort) {
  test_support::TempDir home;
  const fs::path profile = home.path() / ".mervik" / "chrome-profiles" /
                           ("amazon-rufus-" + std::to_string(chromium_->port()));
  fs::create_directories(profile / "Default");
  ToolResult r = run(cmd({"clear-profile", "--cdp-url", cdp()}), {{"HOME", home.path().string()}});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("close it first"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(profile / "Default"));
}

TEST_F(CliE2E, InitOpensTheMarketplaceInANewTab) {
  std::string home = marketplace_->home_url() + "?auto_sign_in=-1&from=init";
  ToolResult r =
      run(cmd({"init", "us", "--cdp-url", cdp(), "--no-launch", "--marketplace-url", home}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("Sign in to " + home), std::string::npos) << r.err;
  auto list = net::http_get(cdp() + "/json/list", std::chrono::milliseconds(5000));
  EXPECT_NE(list.body.find("from=init"), std::string::npos) << list.body;
}

TEST_F(CliE2E, StateWritesTheSignedInStorageStateOwnerOnly) {
  test_support::TempDir dir;
  fs::path out = dir.path() / "state.json";
  ToolResult r = run(cmd({"state", "US", "--cdp-url", cdp(), "--marketplace-url",
                          marketplace_->sign_in_url(), "-o", out.string()}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(test_support::file_mode(out), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto state = parse_json(test_support::read_file(out));
  const auto* at_main = find_cookie(state, "at-main");
  ASSERT_NE(at_main, nullptr) << test_support::read_file(out);
  EXPECT_EQ(at_main->at("value").as_string(), marketplace_->cookie_value());
  EXPECT_TRUE(at_main->at("httpOnly").as_bool());
  EXPECT_NE(find_cookie(state, "sso-state-main"), nullptr);
  EXPECT_NE(test_support::read_file(out).find("\"fixture-session\""), std::string::npos);

  // Without -o the same JSON goes to stdout.
  r = run(cmd({"state", "US", "--cdp-url", cdp(), "--marketplace-url", marketplace_->home_url()}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(find_cookie(parse_json(r.out), "at-main"), nullptr);
}

TEST_F(CliE2E, CaptureReturnsTheSeedRequestRecord) {
  test_support::TempDir dir;
  fs::path out = dir.path() / "seed.json";
  ToolResult r = run(cmd({"capture", "us", "b0fixture1", "--cdp-url", cdp(), "--page-url",
                          marketplace_->product_url("B0FIXTURE1"), "-o", out.string()}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(test_support::file_mode(out), 0600u);
  auto record = parse_json(test_support::read_file(out)).as_object();
  EXPECT_NE(std::string(record.at("request_url").as_string()).find("/rufus/cl/streaming"),
            std::string::npos);
  EXPECT_EQ(record.at("tab_id").as_string(), "fixture-tab-1");
  EXPECT_EQ(record.at("asin").as_string(), "B0FIXTURE1");
  EXPECT_EQ(record.at("country").as_string(), "US");
  EXPECT_EQ(record.at("page_url").as_string(), marketplace_->product_url("B0FIXTURE1"));
  EXPECT_NE(record.at("request_body").as_string().find("fixture-tab-1"), std::string::npos);
  // The browser was not launched by the call, so it is still there.
  EXPECT_EQ(net::http_get(cdp() + "/json/version", std::chrono::milliseconds(5000)).status, 200);
}

// A stream body reaches no DevTools client: the record says "{}", and stderr says why.
TEST_F(CliE2E, CaptureOfARequestWhoseBodyTheBrowserKeepsSaysSo) {
  const std::string page = marketplace_->stream_body_product_url("B0FIXTURE1");
  for (const auto& [command, lang, line] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"capture", "C", "had a body that the browser did not hand over"},
           {"watch", "zh_CN.UTF-8", "带有请求体，但浏览器没有交出它"}}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = cmd({command, "US", "B0FIXTURE1", "--cdp-url", cdp(),
                                         "--page-url", page, "--no-launch", "--timeout", "60"});
    if (command == "watch") {
      args.insert(args.end(), {"--marketplace-url", marketplace_->home_url() + "?auto_sign_in=1"});
    }
    ToolResult r = run(args, {{"LC_ALL", lang}});
    ASSERT_EQ(r.code, 0) << r.err;
    auto out = parse_json(r.out).as_object();
    const auto& record = command == "watch" ? out.at("seed_request").as_object() : out;
    EXPECT_EQ(record.at("request_body"), "{}");
    EXPECT_EQ(record.at("tab_id"), "fixture-tab-1");  // from the URL
    const std::string url = marketplace_->origin() + "/rufus/cl/streaming";
    const auto at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "one line only: " << r.err;
    EXPECT_NE(r.err.find(url + " "), std::string::npos) << "the URL without its query: " << r.err;
  }
  // A body the browser handed over gives no such line.
  ToolResult plain = run(cmd({"capture", "US", "B0FIXTURE1", "--cdp-url", cdp(), "--page-url",
                              marketplace_->product_url("B0FIXTURE1")}),
                         {{"LC_ALL", "C"}});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err.find("did not hand over"), std::string::npos) << plain.err;
}

TEST_F(CliE2E, CaptureThatSeesNoStreamingRequestExitsFour) {
  std::string page = marketplace_->home_url() + "?auto_sign_in=-1";
  ToolResult r =
      run(cmd({"capture", " us ", "B0FIXTURE1", "--cdp-url", cdp(), "--page-url", page}));
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("请先执行 mervik amazon-rufus init US，"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(page), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
