// The hint after a failure: which situation it tells, the command it offers (with the
// options the user typed), in English and in Chinese.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <functional>
#include <system_error>

#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/hints.hpp"
#include "amazon_rufus/cli/messages.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "automation/errors.hpp"
#include "net/http_get.hpp"
#include "os/command_syntax.hpp"

namespace {

using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::domain::SeedRequestNotCapturedError;
using amazon_rufus::services::LaunchedBrowserEndedError;
using mervik::cli::Command;
using mervik::cli::FailureFacts;
using mervik::cli::hint_for;
using mervik::cli::Invocation;
using mervik::cli::Language;
using mervik::cli::Source;
namespace errc = boost::system::errc;

template <class E>
std::exception_ptr error(E e) {
  return std::make_exception_ptr(std::move(e));
}

std::exception_ptr unavailable(std::exception_ptr cause) {
  return error(ChromeCdpUnavailableError("Chrome CDP 端点不可用: http://127.0.0.1:9222", cause));
}

std::exception_ptr http_failure(errc::errc_t code) {
  return error(net::HttpClientError("probe failed", errc::make_error_code(code)));
}

// The browser ended, with the probe's refusal nested, as the wait reports it.
std::exception_ptr ended(bool signaled, int status, const std::string& text) {
  try {
    try {
      std::rethrow_exception(http_failure(errc::connection_refused));
    } catch (...) {
      std::throw_with_nested(LaunchedBrowserEndedError(4242, signaled, status, text));
    }
  } catch (...) {
    return unavailable(std::current_exception());
  }
}

Invocation command(Command c) {
  Invocation inv;
  inv.command = c;
  inv.country = "US";
  inv.marketplace_url = "https://www.amazon.com/";
  if (c == Command::capture || c == Command::watch) {
    inv.asin = "B0TEST0003";
    inv.page_url = "https://www.amazon.com/dp/B0TEST0003";
  }
  inv.launch = c == Command::init || c == Command::watch;
  inv.timeout_seconds = c == Command::watch ? 300 : 30;
  return inv;
}

Invocation on_port(Invocation inv, const std::string& url, int port, Source source) {
  inv.cdp_url = url;
  inv.cdp_port = port;
  inv.cdp_url_source = source;
  return inv;
}

FailureFacts with(std::function<void(FailureFacts&)> set) {
  FailureFacts facts;
  facts.syntax = os::CommandSyntax::posix;
  facts.profile_dir = "/home/u/.mervik/chrome-profiles/amazon-rufus-9222";
  facts.browser_executable = "/usr/bin/chromium";
  set(facts);
  return facts;
}

struct Case {
  const char* situation;
  std::exception_ptr error;
  Invocation inv;
  FailureFacts facts;
  std::string english;  // part of the hint under each language
  std::string chinese;
};

TEST(CliHints, EachSituationHasItsHintAndNextCommand) {
  const FailureFacts none = with([](FailureFacts&) {});
  const auto refused = unavailable(http_failure(errc::connection_refused));
  const Invocation capture = command(Command::capture);
  Invocation no_launch_init = command(Command::init);
  no_launch_init.launch = false;
  Invocation watch_short = command(Command::watch);
  watch_short.timeout_seconds = 6;
  Invocation env_chrome = command(Command::init);
  env_chrome.chrome_path = "/nope";
  env_chrome.chrome_path_source = Source::environment;
  Invocation typed_chrome = env_chrome;
  typed_chrome.chrome_path_source = Source::command_line;
  Invocation own_market = command(Command::init);
  own_market.marketplace_url = "http://shop.invalid/";
  own_market.marketplace_url_given = true;

  const std::vector<Case> cases = {
      {"nothing answers: init, or --launch", refused, capture, none,
       "nothing answers at http://127.0.0.1:9222: start the debug browser and sign in there with "
       "`mervik amazon-rufus init US`, or add --launch to this command.",
       "http://127.0.0.1:9222 没有应答：请先用 `mervik amazon-rufus init US` 启动调试浏览器"},
      {"the typed port is carried, one from the environment is not", refused,
       on_port(capture, "http://127.0.0.1:9424", 9424, Source::command_line), none,
       "`mervik amazon-rufus init US --cdp-url http://127.0.0.1:9424`",
       "`mervik amazon-rufus init US --cdp-url http://127.0.0.1:9424`"},
      {"an endpoint from the environment", refused,
       on_port(capture, "http://127.0.0.1:9424", 9424, Source::environment), none,
       "with `mervik amazon-rufus init US`, or", "先用 `mervik amazon-rufus init US` 启动"},
      {"nothing answers and the user said --no-launch", refused, no_launch_init, none,
       "without --no-launch", "去掉 --no-launch"},
      {"nothing answers on another machine", refused,
       on_port(capture, "http://10.0.0.2:9222", 9222, Source::command_line), none,
       "check that the browser on that machine runs with --remote-debugging-port=9222",
       "那台机器上的浏览器带 --remote-debugging-port=9222"},
      {"a listener that never answers", unavailable(http_failure(errc::timed_out)), capture, none,
       "something on port 9222 accepts connections but does not answer",
       "端口 9222 上有程序接受连接却不应答"},
      {"only server errors", unavailable(nullptr), capture, none,
       "answers, but not as a DevTools endpoint (errors, or a broken answer): another program "
       "holds the port. Give the debug browser another port: `mervik amazon-rufus init US "
       "--cdp-url http://127.0.0.1:9333`.",
       "端口被其他程序占用"},
      {"a host name that does not resolve",
       unavailable(error(net::HttpClientError(
           "resolve failed", boost::system::error_code(boost::asio::error::host_not_found,
                                                       boost::asio::error::get_netdb_category())))),
       on_port(capture, "http://mervik-no-such-host.invalid:9222", 9222, Source::command_line),
       none, "the host name in http://mervik-no-such-host.invalid:9222 is unknown here",
       "中的主机名在本机无法解析"},
      {"a port that answers HTTP but is not DevTools",
       error(ChromeCdpUnavailableError("无法连接 Chrome CDP: http://127.0.0.1:9333")),
       on_port(capture, "http://127.0.0.1:9333", 9333, Source::command_line),
       with([](FailureFacts& f) { f.endpoint = FailureFacts::Endpoint::other; }),
       "port 9333 answers, but not as a DevTools endpoint: another program holds it. Give the "
       "debug browser another port: `mervik amazon-rufus init US --cdp-url "
       "http://127.0.0.1:9334`.",
       "端口 9333 有应答，但不是 DevTools 端点：它被其他程序占用"},
      {"the endpoint went away during the attach",
       error(ChromeCdpUnavailableError("无法连接 Chrome CDP: http://127.0.0.1:9222")), capture,
       with([](FailureFacts& f) { f.endpoint = FailureFacts::Endpoint::nothing; }),
       "stopped answering while mervik attached to it", "在 mervik 连接时停止了应答"},
      {"a DevTools browser whose attach failed",
       error(ChromeCdpUnavailableError("无法连接 Chrome CDP: http://127.0.0.1:9222")), capture,
       with([](FailureFacts& f) { f.endpoint = FailureFacts::Endpoint::devtools; }),
       "with --verbose to see why", "加 --verbose"},
      {"the launched browser exited at once, as root", ended(false, 1, "exit status 1"),
       command(Command::init), with([](FailureFacts& f) {
         f.superuser = true;
         f.launched_pid = 4242;
       }),
       "process 4242) exited at once with exit status 1: mervik runs as root, and Chrome/Chromium "
       "will not run as root without --no-sandbox. Run mervik as a normal user, or start the "
       "browser yourself: `/usr/bin/chromium --remote-debugging-port=9222 "
       "--user-data-dir=/home/u/.mervik/chrome-profiles/amazon-rufus-9222 --no-sandbox &`, then "
       "`mervik amazon-rufus init US --no-launch`.",
       "（进程 4242）立即结束（退出状态 1）：mervik 以 root 身份运行，而 Chrome/Chromium 不带 "
       "--no-sandbox 时拒绝以 root 运行"},
      {"the launched browser exited at once, not root", ended(false, 1, "exit status 1"),
       command(Command::init), with([](FailureFacts& f) { f.launched_pid = 4242; }),
       "ended at once with exit status 1; its own output is not shown. Run it by hand to see why: "
       "`/usr/bin/chromium --remote-debugging-port=9222 "
       "--user-data-dir=/home/u/.mervik/chrome-profiles/amazon-rufus-9222`.",
       "立即结束（退出状态 1）；它自己的输出不会显示"},
      {"the launched browser was killed by a signal", ended(true, 9, "signal 9 (Killed)"),
       command(Command::init), with([](FailureFacts& f) { f.launched_pid = 4242; }),
       "ended at once with signal 9 (Killed)", "立即结束（signal 9 (Killed)）"},
      {"a launcher that handed over and exited 0", ended(false, 0, "exit status 0"),
       command(Command::init), with([](FailureFacts& f) { f.superuser = true; }),
       "exited at once with exit status 0 without opening port 9222", "以退出状态 0 结束"},
      {"the launched browser did not answer in time",
       unavailable(http_failure(errc::connection_refused)), command(Command::init),
       with([](FailureFacts& f) { f.launched_pid = 77; }),
       "the browser mervik started (process 77) did not open its DevTools port 9222 within 10 s",
       "没有在 10 秒内打开 DevTools 端口 9222"},
      {"--chrome-path names nothing",
       error(ChromeCdpUnavailableError("指定的 Chrome 路径不存在: /nope")), typed_chrome,
       with([](FailureFacts& f) { f.found_browser = "/usr/bin/chromium"; }),
       "nothing exists at /nope: give --chrome-path the full path of the Chrome or Edge "
       "executable, or leave it out (mervik finds /usr/bin/chromium on its own).",
       "/nope 不存在"},
      {"MERVIK_CHROME_PATH names nothing",
       error(ChromeCdpUnavailableError("指定的 Chrome 路径不存在: /nope")), env_chrome, none,
       "MERVIK_CHROME_PATH names /nope, where nothing exists",
       "环境变量 MERVIK_CHROME_PATH 指向 /nope"},
      {"no browser installed",
       error(ChromeCdpUnavailableError(
           "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path "
           "指定可执行文件。")),
       command(Command::init), none,
       "`mervik amazon-rufus init US --chrome-path /path/to/chrome` or with MERVIK_CHROME_PATH",
       "apt-get install chromium"},
      {"the executable cannot be started",
       error(ChromeCdpUnavailableError(
           "无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path "
           "指定可执行文件。",
           error(std::system_error(std::make_error_code(std::errc::permission_denied))))),
       command(Command::init), with([](FailureFacts& f) { f.browser_executable = "/etc/passwd"; }),
       "/etc/passwd could not be started (", "/etc/passwd 无法启动"},
      {"capture: nothing came", error(SeedRequestNotCapturedError("未捕获 /rufus/cl/streaming。")),
       capture, none,
       "no Rufus request came from the product page in 30 s: sign in first with `mervik "
       "amazon-rufus init US`, or let `mervik amazon-rufus watch US B0TEST0003` wait",
       "商品页面在 30 秒内没有发出 Rufus 请求"},
      {"watch: the sign-in was never seen",
       error(SeedRequestNotCapturedError::after_watch("未捕获 /rufus/cl/streaming。", false)),
       watch_short, none,
       "the sign-in was never seen in 6 s: sign in to the marketplace in the tab mervik opened "
       "(its account area then shows your name), then run `mervik amazon-rufus watch US "
       "B0TEST0003` again.",
       "在 6 秒内始终没有看到登录"},
      {"watch with the default time: more is asked for by name",
       error(SeedRequestNotCapturedError::after_watch("未捕获 /rufus/cl/streaming。", false)),
       command(Command::watch), none, "`mervik amazon-rufus watch US B0TEST0003 --timeout 600`",
       "--timeout 600"},
      {"watch: signed in, but no Rufus request",
       error(SeedRequestNotCapturedError::after_watch("未捕获 /rufus/cl/streaming。", true)),
       watch_short, none,
       "you are signed in, but the product page https://www.amazon.com/dp/B0TEST0003 sent no "
       "Rufus request in time: check in the browser that this product offers Rufus, then try "
       "`mervik amazon-rufus capture US B0TEST0003 --timeout 60`, or another ASIN.",
       "你已登录，但商品页面"},
      {"the tab was closed", error(automation::TargetClosedError("Target closed")), capture,
       with([](FailureFacts& f) { f.endpoint = FailureFacts::Endpoint::devtools; }),
       "the browser still runs, but the tab the command worked in was closed",
       "命令所用的标签页被关闭了"},
      {"the browser went away", error(automation::TargetClosedError("socket closed")),
       on_port(capture, "http://127.0.0.1:9424", 9424, Source::command_line),
       with([](FailureFacts& f) { f.endpoint = FailureFacts::Endpoint::nothing; }),
       "the browser went away (it was closed or crashed): start it again with `mervik "
       "amazon-rufus init US --cdp-url http://127.0.0.1:9424`",
       "浏览器已不在"},
      {"the browser did not answer in time", error(automation::TimeoutError("Timeout 30000ms")),
       capture, none, "--timeout 60", "--timeout 60"},
      {"a tab whose storage is needed does not answer",
       error(automation::TimeoutError("the tab at http://shop.test/ did not hand over its local "
                                      "storage in time (busy, frozen or held by a dialog)")),
       command(Command::state), none,
       "the tab at http://shop.test/ does not answer (busy, frozen, or held by a dialog): bring "
       "it to the front",
       "位于 http://shop.test/ 的标签页没有应答"},
      {"the page could not be reached",
       error(automation::Error("net::ERR_NAME_NOT_RESOLVED at http://shop.invalid/")), own_market,
       none,
       "the browser could not load http://shop.invalid/: net::ERR_NAME_NOT_RESOLVED means the "
       "host name is unknown (a typo, or no name service); check the address (--marketplace-url)",
       "浏览器无法打开 http://shop.invalid/：net::ERR_NAME_NOT_RESOLVED，即主机名无法解析"},
      {"a net error without a known meaning",
       error(
           automation::Error("net::ERR_BLOCKED_BY_CLIENT at https://www.amazon.com/dp/B0TEST0003")),
       capture, none, "net::ERR_BLOCKED_BY_CLIENT; check the address (--page-url)",
       "net::ERR_BLOCKED_BY_CLIENT；请检查地址（--page-url）"},
      {"removal outside the profile root",
       error(ChromeCdpUnavailableError("拒绝删除非 mervik Rufus Chrome profile")),
       command(Command::clear_profile), none, "leads outside ~/.mervik/chrome-profiles",
       "指向 ~/.mervik/chrome-profiles 之外"},
      {"removal of a link",
       error(ChromeCdpUnavailableError("拒绝删除非 Rufus 调试 Chrome profile")),
       command(Command::clear_profile), none, "is a link to another directory",
       "是指向另一个目录的链接"},
      {"removal of a file",
       error(ChromeCdpUnavailableError("mervik Rufus Chrome profile 不是目录，拒绝删除。")),
       command(Command::clear_profile), none, "is a file, not a directory", "是文件而不是目录"},
      {"removal failed",
       error(ChromeCdpUnavailableError(
           "无法删除 mervik Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。")),
       on_port(command(Command::clear_profile), "http://127.0.0.1:9424", 9424,
               Source::command_line),
       none,
       "close every window of the debug browser of port 9424, then run `mervik amazon-rufus "
       "clear-profile --cdp-url http://127.0.0.1:9424` again.",
       "端口 9424 的调试浏览器的所有窗口"},
      {"the demo's own browser", refused, command(Command::demo), none,
       "the demo's own Chromium or marketplace failed: run `mervik amazon-rufus demo --verbose`",
       "演示自带的 Chromium 或站点出错"},
      {"the first tab that state reuses does not answer",
       error(ChromeCdpUnavailableError(
           "浏览器上下文的第一个标签页没有响应（页面忙碌、卡住或被对话框挡住）")),
       command(Command::state), none,
       "the browser's first tab, the one the command reuses, does not answer",
       "命令要复用的浏览器第一个标签页没有应答"},
      {"the marketplace tab never hands over its storage",
       error(ChromeCdpUnavailableError(
           "刚打开的市场标签页没有在限定时间内交出其本地存储（页面忙碌、卡住或被对话框挡住）")),
       command(Command::state), none, "the marketplace tab is busy, frozen, or held by a dialog",
       "市场标签页忙碌、卡住，或被对话框挡住"},
      {"anything else", error(std::runtime_error("odd")), capture, none,
       "run the same command with --verbose", "请加 --verbose"},
  };
  for (const auto& c : cases) {
    for (Language language : {Language::english, Language::chinese}) {
      mervik::cli::set_language(language);
      const std::string hint = hint_for(c.error, c.inv, c.facts);
      const bool english = language == Language::english;
      SCOPED_TRACE(std::string(c.situation) + (english ? " (en)" : " (zh)"));
      EXPECT_EQ(hint.rfind(english ? "Hint: " : "提示：", 0), 0u) << hint;
      EXPECT_NE(hint.find(english ? c.english : c.chinese), std::string::npos) << hint;
      EXPECT_EQ(hint.find('\n'), std::string::npos);
    }
  }
  mervik::cli::set_language(Language::english);
}

// The tool's own lines about the command line and the outputs say what to write instead.
TEST(CliHints, ALineThatSaysItAllAStopAndNoErrorGetNone) {
  const Invocation inv = command(Command::watch);
  EXPECT_EQ(
      hint_for(error(mervik::cli::UsageError("-o: cannot write 'd': Is a directory")), inv, {}),
      "");
  EXPECT_EQ(hint_for(error(mervik::cli::OutputError("cannot write to standard output")), inv, {}),
            "");
  EXPECT_EQ(hint_for(error(ChromeCdpUnavailableError(
                         "The browser profile /p is in use by process 7: close that browser "
                         "first, then run clear-profile again.")),
                     command(Command::clear_profile), {}),
            "");
  EXPECT_EQ(hint_for(error(automation::InterruptedError("stop")), inv, {}), "");
  EXPECT_EQ(hint_for(nullptr, inv, {}), "");
}

TEST(CliHints, NextCommandsQuoteWhatTheShellWouldSplit) {
  Invocation inv = command(Command::init);
  inv.chrome_path = "/opt/My Chrome/chrome";
  inv.chrome_path_source = Source::command_line;
  inv.marketplace_url = "http://127.0.0.1:5/?a=1&b='x'";
  inv.marketplace_url_given = true;
  EXPECT_EQ(mervik::cli::next_command(inv, Command::watch, os::CommandSyntax::posix),
            "mervik amazon-rufus watch US <ASIN> --chrome-path '/opt/My Chrome/chrome' "
            "--marketplace-url 'http://127.0.0.1:5/?a=1&b='\\''x'\\'''");
  // Options a command does not take stay out.
  EXPECT_EQ(mervik::cli::next_command(inv, Command::clear_profile, os::CommandSyntax::posix),
            "mervik amazon-rufus clear-profile");
}

// On Windows the words are read by CommandLineToArgvW: double quotes where cmd or PowerShell
// would split or act, backslashes doubled only before a quote.
TEST(CliHints, WindowsCommandsQuoteAsTheCommandLineIsSplit) {
  struct Word {
    const char* path;
    const char* shown;
  };
  const Word words[] = {
      {R"(C:\Tools\chrome.exe)", R"(C:\Tools\chrome.exe)"},
      {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
       R"("C:\Program Files\Google\Chrome\Application\chrome.exe")"},
      {R"(C:\rows\it's\chrome.exe)", R"("C:\rows\it's\chrome.exe")"},
      {R"(D:\a&b\)", R"("D:\a&b\\")"},
      {R"(x\"y)", R"("x\\\"y")"},
      {"", R"("")"},
  };
  for (const auto& w : words) {
    Invocation inv = command(Command::init);
    inv.chrome_path = w.path;
    inv.chrome_path_source = Source::command_line;
    EXPECT_EQ(mervik::cli::next_command(inv, Command::init, os::CommandSyntax::windows),
              std::string("mervik amazon-rufus init US --chrome-path ") + w.shown);
  }
  Invocation inv =
      on_port(command(Command::capture), "http://127.0.0.1:9424", 9424, Source::command_line);
  inv.marketplace_url = "http://127.0.0.1:5/?a=1&b=2";
  inv.marketplace_url_given = true;
  EXPECT_EQ(mervik::cli::next_command(inv, Command::watch, os::CommandSyntax::windows),
            "mervik amazon-rufus watch US B0TEST0003 --cdp-url http://127.0.0.1:9424 "
            R"(--marketplace-url "http://127.0.0.1:5/?a=1&b=2")");
}

TEST(CliHints, WindowsHintsNameWhatAWindowsUserRuns) {
  FailureFacts facts;
  facts.syntax = os::CommandSyntax::windows;
  facts.launched_pid = 4242;
  facts.browser_executable = R"(C:\Program Files\Google\Chrome\Application\chrome.exe)";
  facts.profile_dir = R"(C:\Users\Jane Doe\.mervik\chrome-profiles\amazon-rufus-9222)";
  const auto none_found = error(ChromeCdpUnavailableError(
      "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path "
      "指定可执行文件。"));
  for (Language language : {Language::english, Language::chinese}) {
    mervik::cli::set_language(language);
    SCOPED_TRACE(language == Language::english ? "en" : "zh");
    const std::string by_hand =
        hint_for(ended(false, 1, "exit status 1"), command(Command::init), facts);
    EXPECT_NE(by_hand.find(R"(`"C:\Program Files\Google\Chrome\Application\chrome.exe" )"
                           R"(--remote-debugging-port=9222 )"
                           R"(--user-data-dir="C:\Users\Jane Doe\.mervik\chrome-profiles\)"
                           R"(amazon-rufus-9222"`)"),
              std::string::npos)
        << by_hand;
    const std::string install = hint_for(none_found, command(Command::init), facts);
    EXPECT_NE(
        install.find(R"(`mervik amazon-rufus init US --chrome-path "C:\path\to\chrome.exe"`)"),
        std::string::npos)
        << install;
    EXPECT_NE(install.find("Microsoft Edge"), std::string::npos) << install;
    EXPECT_EQ(install.find("apt-get"), std::string::npos) << install;
  }
  mervik::cli::set_language(Language::english);
}

}  // namespace
