// The line after a failure, as the user meets it: the real situation (a closed port, a
// plain HTTP server, a browser that exits at once or never answers, the real Chromium and
// the fixture marketplace), the exit code, the fixed line unchanged and first, then the hint
// in the locale's language.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cdp/browser.hpp"
#include "net/http_get.hpp"
#include "tests/e2e/marketplace_suite.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ToolEnv;
using test_support::ToolResult;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

ToolEnv locale(bool chinese, const ToolEnv& extra = {}) {
  ToolEnv env = {{"LC_ALL", std::nullopt},
                 {"LC_MESSAGES", std::nullopt},
                 {"LANG", chinese ? "zh_CN.UTF-8" : "C.UTF-8"},
                 {"MERVIK_CDP_URL", std::nullopt},
                 {"MERVIK_CHROME_PATH", std::nullopt}};
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

struct Expected {
  int code;
  std::string fixed;    // the failure's own line, whole and unchanged
  std::string english;  // part of the hint line under an English locale
  std::string chinese;  // ... under a Chinese one
};

// The fixed line, then the hint as the last line; anything before (watch's progress) is free.
void expect_failure(const ToolResult& r, const Expected& want, bool chinese) {
  SCOPED_TRACE(chinese ? "zh" : "en");
  ASSERT_TRUE(r.code.has_value()) << "still running\n" << r.err;
  EXPECT_EQ(*r.code, want.code) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  const auto lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  const std::string& fixed = lines[lines.size() - 2];
  const std::string& hint = lines.back();
  EXPECT_EQ(fixed, want.fixed) << r.err;
  EXPECT_EQ(hint.rfind(chinese ? "提示：" : "Hint: ", 0), 0u) << r.err;
  EXPECT_NE(hint.find(chinese ? want.chinese : want.english), std::string::npos) << r.err;
  EXPECT_EQ(test_support::crash_marks(r.err), "");
}

std::string closed_url() {
  return "http://127.0.0.1:" + std::to_string(test_support::closed_port());
}

// A stand-in browser script that the tool launches; one still running at the end (its
// command line names the script) is ended by its pid.
class StandIn {
 public:
  StandIn(const fs::path& dir, const std::string& name, const std::string& body)
      : path_(dir / name) {
    test_support::write_executable(path_, "#!/bin/sh\n" + body + "\n");
  }
  ~StandIn() {
    for (const pid_t pid : test_support::processes_with(path_.string())) ::kill(pid, SIGKILL);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(Hints, WhenNoBrowserCanBeUsed) {
  test_support::TempDir home;
  test_support::LoopbackHttpServer plain(test_support::LoopbackHttpServer::status(404, "no"));
  test_support::LoopbackHttpServer mute(test_support::LoopbackHttpServer::silent());
  const StandIn exits(home.path(), "exits-at-once", "exit 1");
  const StandIn silent(home.path(), "never-answers", "while :; do sleep 1; done");
  const bool root = ::geteuid() == 0;

  struct Row {
    std::vector<std::string> args;  // after "amazon-rufus"
    Expected want;
    ToolEnv env = {};
  };
  std::vector<Row> rows;
  {
    // The options typed are carried into the next command, quoted for the shell.
    const std::string dead = closed_url();
    const std::string init = "`mervik amazon-rufus init US --cdp-url " + dead +
                             " --chrome-path '/opt/My Chrome/chrome'`";
    rows.push_back(
        {{"capture", "US", "B0TEST0003", "--cdp-url", dead, "--chrome-path",
          "/opt/My Chrome/chrome", "--timeout", "1"},
         {3, "Chrome CDP 端点不可用: " + dead,
          "nothing answers at " + dead + ": start the debug browser and sign in there with " +
              init + ", or add --launch to this command.",
          dead + " 没有应答：请先用 " + init +
              " 启动调试浏览器并在其中登录，或给本命令加上 --launch。"}});
  }
  rows.push_back({{"state", "US", "--cdp-url", mute.url(), "--timeout", "1"},
                  {3, "Chrome CDP 端点不可用: " + mute.url(),
                   "something on port " + std::to_string(mute.port()) +
                       " accepts connections but does not answer (a stuck browser, or another "
                       "program): end it, or give the debug browser another port: `mervik "
                       "amazon-rufus init US --cdp-url http://127.0.0.1:9333`.",
                   "端口 " + std::to_string(mute.port()) + " 上有程序接受连接却不应答"}});
  rows.push_back({{"capture", "US", "B0TEST0003", "--cdp-url", plain.url()},
                  {3, "无法连接 Chrome CDP: " + plain.url(),
                   "port " + std::to_string(plain.port()) +
                       " answers, but not as a DevTools endpoint: another program holds it. Give "
                       "the debug browser another port: `mervik amazon-rufus init US --cdp-url "
                       "http://127.0.0.1:9333`.",
                   "它被其他程序占用。请给调试浏览器换一个端口：`mervik amazon-rufus init US "
                   "--cdp-url http://127.0.0.1:9333`"}});
  {
    const std::string dead = closed_url();
    rows.push_back(
        {{"init", "US", "--cdp-url", dead, "--chrome-path", exits.path(), "--timeout", "30"},
         {3, "Chrome CDP 端点不可用: " + dead,
          root ? "exited at once with exit status 1: mervik runs as root, and Chrome/Chromium "
                 "will not run as root without --no-sandbox"
               : "ended at once with exit status 1; its own output is not shown. Run it by hand "
                 "to see why: `" +
                     exits.path() + " --remote-debugging-port=",
          root ? "mervik 以 root 身份运行，而 Chrome/Chromium 不带 --no-sandbox 时拒绝以 root 运行"
               : "它自己的输出不会显示。请手动运行它查看原因"}});
  }
  {
    const std::string dead = closed_url();
    const std::string port = dead.substr(dead.rfind(':') + 1);
    rows.push_back(
        {{"init", "US", "--cdp-url", dead, "--chrome-path", silent.path(), "--timeout", "1"},
         {3, "Chrome CDP 端点不可用: " + dead,
          "did not open its DevTools port " + port + " within 1 s; it keeps running.",
          "没有在 1 秒内打开 DevTools 端口 " + port + "；它仍在运行。"}});
  }
  {
    // The environment's browser, and the command line's over it.
    const std::string dead = closed_url();
    const ToolEnv missing = {{"MERVIK_CHROME_PATH", "/nonexistent/chrome"}};
    rows.push_back({{"init", "US", "--cdp-url", dead},
                    {3, "指定的 Chrome 路径不存在: /nonexistent/chrome",
                     "MERVIK_CHROME_PATH names /nonexistent/chrome, where nothing exists: set it "
                     "to the browser's executable, or unset it",
                     "环境变量 MERVIK_CHROME_PATH 指向 /nonexistent/chrome，那里什么也没有"},
                    missing});
    rows.push_back({{"init", "US", "--cdp-url", dead, "--chrome-path", exits.path()},
                    {3, "Chrome CDP 端点不可用: " + dead, "exit status 1", "退出状态 1"},
                    missing});
  }
  const auto chromium = test_support::find_chromium();
  if (root && chromium) {
    // The real browser as root, as a container user meets it.
    const std::string dead = closed_url();
    rows.push_back({{"init", "US", "--cdp-url", dead, "--chrome-path", *chromium},
                    {3, "Chrome CDP 端点不可用: " + dead,
                     "mervik runs as root, and Chrome/Chromium will not run as root without "
                     "--no-sandbox. Run mervik as a normal user, or start the browser yourself: `" +
                         *chromium,
                     "请以普通用户运行 mervik，或自行启动浏览器：`" + *chromium}});
  }
  for (const auto& row : rows) {
    for (bool chinese : {false, true}) {
      std::vector<std::string> args = {"amazon-rufus"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      SCOPED_TRACE(row.args[0] + " " + row.want.english.substr(0, 40));
      ToolEnv env = row.env;
      env["HOME"] = home.path().string();
      const ToolResult r =
          test_support::run_tool(args, std::chrono::minutes(2), locale(chinese, env));
      expect_failure(r, row.want, chinese);
    }
  }
}

class HintsOnABrowser : public test_support::MarketplaceSuite<HintsOnABrowser> {
 protected:
  static ToolResult run(std::vector<std::string> words, bool chinese) {
    std::vector<std::string> args = {"amazon-rufus"};
    args.insert(args.end(), words.begin(), words.end());
    for (const char* w : {"--no-launch", "--cdp-url"}) args.emplace_back(w);
    args.push_back(chromium_->cdp_url());
    return test_support::run_tool(args, std::chrono::minutes(2), locale(chinese));
  }
};

// Tabs whose URL contains `part`: id list.
std::vector<std::string> tabs_showing(const std::string& cdp_url, const std::string& part) {
  std::vector<std::string> out;
  const auto list = boost::json::parse(net::http_get(cdp_url + "/json/list", 10s).body);
  for (const auto& t : list.as_array()) {
    const auto& o = t.as_object();
    if (o.at("type").as_string() == "page" &&
        std::string(o.at("url").as_string()).find(part) != std::string::npos) {
      out.emplace_back(o.at("id").as_string());
    }
  }
  return out;
}

TEST_F(HintsOnABrowser, WhenThePagesDoNotGiveWhatTheCommandWaitsFor) {
  const std::string asin = "B0TEST0001";
  const std::string product = marketplace_->product_url(asin);
  const std::string home = marketplace_->home_url();
  const std::string unreachable = closed_url() + "/";
  for (bool chinese : {false, true}) {
    expect_failure(run({"init", "US", "--marketplace-url", unreachable}, chinese),
                   {1, "net::ERR_CONNECTION_REFUSED at " + unreachable,
                    "the browser could not load " + unreachable +
                        ": net::ERR_CONNECTION_REFUSED means nothing listens at that address; "
                        "check the address (--marketplace-url)",
                    "浏览器无法打开 " + unreachable +
                        "：net::ERR_CONNECTION_REFUSED，即该地址上没有程序在监听；请检查地址（--"
                        "marketplace-url）"},
                   chinese);
  }
  // Not signed in yet: the sign-in is never seen; the next watch finds the same browser and
  // pages.
  const std::string watch_again = "`mervik amazon-rufus watch US " + asin + " --cdp-url " +
                                  chromium_->cdp_url() + " --marketplace-url " + home +
                                  " --page-url " + product + "`";
  for (bool chinese : {false, true}) {
    expect_failure(run({"watch", "US", asin, "--marketplace-url", home, "--page-url", product,
                        "--timeout", "2"},
                       chinese),
                   {4,
                    "未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 2 秒；请确认 US "
                    "站点已登录且目标商品页支持 Rufus: " +
                        product,
                    "the sign-in was never seen in 2 s: sign in to the marketplace in the tab "
                    "mervik opened (its account area then shows your name), then run " +
                        watch_again + " again.",
                    "在 2 秒内始终没有看到登录：请在 mervik 打开的标签页中登录站点（之后账户区域会"
                    "显示你的名字），然后重新运行 " +
                        watch_again + "。"},
                   chinese);
  }
  // The user closes the tab the capture works in (its page never finishes loading).
  std::set<std::string> closed;  // a closed tab may still be listed for a moment
  for (bool chinese : {false, true}) {
    test_support::ToolProcess tool(
        {"amazon-rufus", "capture", "US", asin, "--no-launch", "--cdp-url", chromium_->cdp_url(),
         "--page-url", marketplace_->slow_url(), "--timeout", "60"},
        locale(chinese));
    std::vector<std::string> tabs;
    ASSERT_TRUE(test_support::eventually(
        [&] {
          tabs = tabs_showing(chromium_->cdp_url(), "/slow");
          std::erase_if(tabs, [&](const std::string& id) { return closed.count(id) > 0; });
          return !tabs.empty();
        },
        60s));
    // Chromium can leave a close of a loading tab undone (the tab stays, showing the page):
    // close it again, as a user would, until the command ends.
    for (int i = 0; i < 30 && !tool.wait(i == 0 ? 0ms : 3s); ++i) {
      for (const auto& id : tabs) {
        try {
          auto b = cdp::CdpBrowser::connect(chromium_->cdp_url(), 10s);
          b->new_browser_cdp_session()->send("Target.closeTarget", {{"targetId", id}});
          b->close();
        } catch (const std::exception&) {
          // gone already
        }
      }
    }
    closed.insert(tabs.begin(), tabs.end());
    ASSERT_TRUE(tool.wait(90s).has_value()) << tool.err();
    expect_failure({tool.wait(0ms), tool.out(), tool.err()},
                   {3,
                    "与 Chrome/Edge 的连接已断开（浏览器已退出、崩溃或关闭了所用的标签页）；请确认"
                    "调试浏览器仍在运行后重试",
                    "the browser still runs, but the tab the command worked in was closed",
                    "浏览器仍在运行，但命令所用的标签页被关闭了"},
                   chinese);
  }
  // Signed in, but the page named as the product page sends no Rufus request.
  const ToolResult signed_in =
      run({"init", "US", "--marketplace-url", marketplace_->sign_in_url()}, false);
  ASSERT_EQ(signed_in.code, 0) << signed_in.err;
  // Its next commands find this browser again.
  EXPECT_NE(signed_in.err.find("run `mervik amazon-rufus watch US <ASIN> --cdp-url " +
                               chromium_->cdp_url() + " --marketplace-url " +
                               marketplace_->sign_in_url() +
                               "` or `mervik amazon-rufus capture US "
                               "<ASIN> --cdp-url " +
                               chromium_->cdp_url() + "`"),
            std::string::npos)
      << signed_in.err;
  for (bool chinese : {false, true}) {
    expect_failure(
        run({"watch", "US", asin, "--marketplace-url", home, "--page-url",
             marketplace_->storage_url(), "--timeout", "8"},
            chinese),
        {4,
         "未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 8 秒；请确认 US "
         "站点已登录且目标商品页支持 Rufus: " +
             marketplace_->storage_url(),
         "you are signed in, but the product page " + marketplace_->storage_url() +
             " sent no Rufus request in time",
         "你已登录，但商品页面 " + marketplace_->storage_url() + " 没有及时发出 Rufus 请求"},
        chinese);
  }
}

}  // namespace
