#include "amazon_rufus/cli/hints.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/errc.hpp>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "amazon_rufus/cli/demo_browser.hpp"
#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/messages.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "automation/errors.hpp"
#include "net/endpoint.hpp"
#include "net/http_get.hpp"
#include "os/command_syntax.hpp"
#include "os/environment.hpp"
#include "os/path_text.hpp"

namespace mervik::cli {
namespace {

namespace domain = amazon_rufus::domain;
namespace svc = amazon_rufus::services;
using Endpoint = FailureFacts::Endpoint;

// The service's fixed messages, as far as the hints tell them apart.
constexpr std::string_view kEndpointUnavailable = "Chrome CDP 端点不可用: ";
constexpr std::string_view kConnectFailed = "无法连接 Chrome CDP: ";
constexpr std::string_view kChromePathMissing = "指定的 Chrome 路径不存在: ";
constexpr std::string_view kNoChrome = "未找到 Chrome/Edge 可执行文件";
constexpr std::string_view kLaunchFailed = "无法启动 Chrome/Edge 调试窗口";
constexpr std::string_view kClientMissing = "缺少 Playwright";
constexpr std::string_view kOutsideProfileRoot = "拒绝删除非 mervik Rufus Chrome profile";
constexpr std::string_view kNotOwnedProfile = "拒绝删除非 Rufus 调试 Chrome profile";
constexpr std::string_view kProfileNotDirectory = "mervik Rufus Chrome profile 不是目录";
constexpr std::string_view kProfileRemovalFailed = "无法删除 mervik Rufus Chrome profile";
constexpr std::string_view kBodyNotHandedOver = "已看到 /rufus/cl/streaming 请求";
constexpr std::string_view kFirstTabUnresponsive = "浏览器上下文的第一个标签页没有响应";
constexpr std::string_view kStorageNotHandedOver =
    "刚打开的市场标签页没有在限定时间内交出其本地存储";

// Enough for the browser on loopback; short, so that the failure is not held up.
constexpr std::chrono::milliseconds kEndpointCheck{700};
constexpr std::size_t kMaxHintBytes = 900;

// The error and its causes, outermost first.
std::vector<std::exception_ptr> chain_of(std::exception_ptr error) {
  std::vector<std::exception_ptr> chain;
  while (error && chain.size() < 16) {
    chain.push_back(error);
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const domain::DomainError& e) {
      next = e.cause();
      if (!next) {
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
          next = nested->nested_ptr();
        }
      }
    } catch (const std::nested_exception& e) {
      next = e.nested_ptr();
    } catch (...) {
    }
    error = next;
  }
  return chain;
}

// The first link of the chain that is an E, copied.
template <class E>
std::optional<E> find_in_chain(const std::exception_ptr& error) {
  for (const auto& link : chain_of(error)) {
    try {
      std::rethrow_exception(link);
    } catch (const E& e) {
      return e;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// In double quotes, the way CommandLineToArgvW splits them: backslashes are doubled only
// before a quote, the closing one included. Quotes also keep cmd's & | < > and PowerShell's
// , ; @ from acting.
std::string windows_quote(const std::string& text) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out.push_back(c);
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

std::string shell_word(const std::string& text, os::CommandSyntax syntax) {
  if (syntax == os::CommandSyntax::windows) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return is_alnum(c) || std::string_view("_-./:\\=+").find(c) != std::string_view::npos;
    });
    return plain ? text : windows_quote(text);
  }
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_alnum(c) || std::string_view("_-./:@%+=,~").find(c) != std::string_view::npos;
  });
  return plain ? text : shell_quote(text);
}

namespace {

// The --timeout to suggest when a command ran out of time: twice this one, a day at most.
std::string longer_timeout(const Invocation& inv) {
  return std::to_string(std::min(std::max(inv.timeout_seconds, 1) * 2, 86400));
}

bool takes_marketplace(Command c) {
  return c == Command::init || c == Command::state || c == Command::watch;
}
bool takes_product(Command c) { return c == Command::capture || c == Command::watch; }

const char* command_name(Command c) {
  switch (c) {
    case Command::init:
      return "init";
    case Command::state:
      return "state";
    case Command::capture:
      return "capture";
    case Command::watch:
      return "watch";
    case Command::clear_profile:
      return "clear-profile";
    case Command::demo:
      return "demo";
    case Command::doctor:
      return "doctor";
    case Command::version:
      break;
  }
  return "--version";
}

// `mervik amazon-rufus COMMAND ...` with the options the user typed that it takes;
// `cdp_url` replaces theirs when given; `chrome_path_word`, already quoted, replaces the
// browser's path.
std::string command_for(const Invocation& inv, Command target, os::CommandSyntax syntax,
                        const std::optional<std::string>& cdp_url = std::nullopt,
                        const std::optional<std::string>& chrome_path_word = std::nullopt) {
  std::string out = std::string("mervik amazon-rufus ") + command_name(target);
  if (target != Command::clear_profile && target != Command::demo) {
    out += " " + (inv.country.empty() ? std::string("US") : inv.country);
  }
  if (takes_product(target)) out += " " + (inv.asin.empty() ? std::string("<ASIN>") : inv.asin);
  if (cdp_url) {
    out += " --cdp-url " + shell_word(*cdp_url, syntax);
  } else if (inv.cdp_url_source == Source::command_line && target != Command::demo) {
    out += " --cdp-url " + shell_word(inv.cdp_url, syntax);
  }
  if (chrome_path_word && target != Command::clear_profile) {
    out += " --chrome-path " + *chrome_path_word;
  } else if (inv.chrome_path && inv.chrome_path_source == Source::command_line &&
             target != Command::clear_profile) {
    out += " --chrome-path " + shell_word(*inv.chrome_path, syntax);
  }
  if (inv.marketplace_url_given && takes_marketplace(target)) {
    out += " --marketplace-url " + shell_word(inv.marketplace_url, syntax);
  }
  if (inv.page_url_given && takes_product(target)) {
    out += " --page-url " + shell_word(inv.page_url, syntax);
  }
  return out;
}

std::string same_command(const Invocation& inv, os::CommandSyntax syntax) {
  return command_for(inv, inv.command, syntax);
}

std::string quoted_command(const std::string& command) { return "`" + command + "`"; }

bool is_loopback_host(const std::string& cdp_url) {
  try {
    std::string host = net::parse_endpoint(net::with_default_scheme(cdp_url)).host;
    for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return host == "localhost" || host == "::1" || host.starts_with("127.");
  } catch (...) {
    return true;
  }
}

// Another port for the debug browser when the user's is taken.
std::string other_cdp_url(const Invocation& inv) {
  return "http://127.0.0.1:" + std::to_string(inv.cdp_port == 9333 ? 9334 : 9333);
}

std::string seconds_text(int seconds) { return std::to_string(std::max(seconds, 1)); }

// ---- the hints, one function per kind of failure -------------------------------------

std::string launched_browser_ended(const Invocation& inv, const FailureFacts& facts,
                                   const svc::LaunchedBrowserEndedError& ended) {
  const std::string pid = std::to_string(ended.process_id());
  const bool windows = facts.syntax == os::CommandSyntax::windows;
  const std::string exe =
      shell_word(facts.browser_executable.empty() ? (windows ? "chrome.exe" : "chromium")
                                                  : facts.browser_executable,
                 facts.syntax);
  const std::string by_hand = exe + " --remote-debugging-port=" + std::to_string(inv.cdp_port) +
                              " --user-data-dir=" + shell_word(facts.profile_dir, facts.syntax);
  const std::string attach = quoted_command(same_command(inv, facts.syntax) + " --no-launch");
  // A plain exit status reads in Chinese too; a signal or a Windows status keeps its words.
  const std::string ended_zh = !ended.signaled() && ended.status() >= 0 && ended.status() <= 255
                                   ? "退出状态 " + std::to_string(ended.status())
                                   : ended.description();
  if (!ended.signaled() && ended.status() == 0) {
    return say("the browser program mervik started (process " + pid +
                   ") exited at once with exit status 0 without opening port " +
                   std::to_string(inv.cdp_port) +
                   ": a browser already running on its profile may have taken over. Close that "
                   "browser's windows, then run the same command again.",
               "mervik 启动的浏览器程序（进程 " + pid + "）立即以退出状态 0 结束，没有打开端口 " +
                   std::to_string(inv.cdp_port) +
                   "：可能是已在该配置上运行的浏览器接管了它。请关闭那个浏览器的所有窗口，然后重新"
                   "运行同一命令。");
  }
  if (facts.superuser && !ended.signaled()) {
    return say("the browser mervik started (process " + pid + ") exited at once with " +
                   ended.description() +
                   ": mervik runs as root, and Chrome/Chromium will not run as root without "
                   "--no-sandbox. Run mervik as a normal user, or start the browser yourself: `" +
                   by_hand + " --no-sandbox &`, then " + attach + ".",
               "mervik 启动的浏览器（进程 " + pid + "）立即结束（" + ended_zh +
                   "）：mervik 以 root 身份运行，而 Chrome/Chromium 不带 --no-sandbox 时拒绝以 "
                   "root 运行。请以普通用户运行 mervik，或自行启动浏览器：`" +
                   by_hand + " --no-sandbox &`，然后运行 " + attach + "。");
  }
  return say("the browser mervik started (process " + pid + ") ended at once with " +
                 ended.description() +
                 "; its own output is not shown. Run it by hand to see why: `" + by_hand + "`.",
             "mervik 启动的浏览器（进程 " + pid + "）立即结束（" + ended_zh +
                 "）；它自己的输出不会显示。请手动运行它查看原因：`" + by_hand + "`。");
}

// The browser this command started did not open its port within the readiness wait.
std::string launched_browser_silent(const Invocation& inv, const FailureFacts& facts) {
  const std::string port = std::to_string(inv.cdp_port);
  const std::string pid = std::to_string(*facts.launched_pid);
  const std::string waited = seconds_text(std::min(inv.timeout_seconds, 10));
  if (facts.launched_ended) {
    return say("the browser mervik started (process " + pid + ") did not open its DevTools port " +
                   port + " within " + waited +
                   " s, and was ended, as this command closes the browser it starts. Run the "
                   "same command again; if the port never opens, check that --chrome-path "
                   "names Chrome or Edge.",
               "mervik 启动的浏览器（进程 " + pid + "）没有在 " + waited +
                   " 秒内打开 DevTools 端口 " + port +
                   "，已被结束，因为本命令会关闭它启动的浏览器。请重新运行同一命令；如果端口始终"
                   "不打开，请确认 --chrome-path 指向 Chrome 或 Edge。");
  }
  return say("the browser mervik started (process " + pid + ") did not open its DevTools port " +
                 port + " within " + waited +
                 " s; it keeps running. Once its window is up, run the same command again; if "
                 "it never opens the port, check that --chrome-path names Chrome or Edge.",
             "mervik 启动的浏览器（进程 " + pid + "）没有在 " + waited +
                 " 秒内打开 DevTools 端口 " + port +
                 "；它仍在运行。等它的窗口出现后重新运行同一命令；如果端口始终不打开，请确认 "
                 "--chrome-path 指向 Chrome 或 Edge。");
}

// A resolver's "no such host": its own categories on POSIX, the system's on Windows
// (WSAHOST_NOT_FOUND, ...).
bool is_unknown_host(const boost::system::error_code& code) {
  namespace netdb = boost::asio::error;
  const std::string_view category = code.category().name();
  return category.starts_with("asio.netdb") || category.starts_with("asio.addrinfo") ||
         code == netdb::host_not_found || code == netdb::host_not_found_try_again ||
         code == netdb::no_data;
}

std::string endpoint_unavailable(const std::exception_ptr& error, const Invocation& inv,
                                 const FailureFacts& facts) {
  if (auto ended = find_in_chain<svc::LaunchedBrowserEndedError>(error)) {
    return launched_browser_ended(inv, facts, *ended);
  }
  const std::string port = std::to_string(inv.cdp_port);
  const std::string url = inv.cdp_url;
  if (facts.launched_pid) return launched_browser_silent(inv, facts);
  const auto http = find_in_chain<net::HttpClientError>(error);
  const auto other_port =
      quoted_command(command_for(inv, Command::init, facts.syntax, other_cdp_url(inv)));
  if (http && http->code() == boost::system::errc::timed_out) {
    return say("something on port " + port +
                   " accepts connections but does not answer (a stuck browser, or another "
                   "program): end it, or give the debug browser another port: " +
                   other_port + ".",
               "端口 " + port +
                   " 上有程序接受连接却不应答（卡住的浏览器或其他程序）：请结束它，或给调试浏览器"
                   "换一个端口：" +
                   other_port + "。");
  }
  const std::string category = http ? http->code().category().name() : "";
  if (http && is_unknown_host(http->code())) {
    return say("the host name in " + url +
                   " is unknown here: check --cdp-url (for a browser "
                   "on this machine, http://127.0.0.1:" +
                   port + ").",
               url +
                   " 中的主机名在本机无法解析：请检查 --cdp-url（本机浏览器请用 http://127.0.0.1:" +
                   port + "）。");
  }
  // No failure at all means answers of 500 and above; the HTTP parser's means a broken one.
  if (!http || category.starts_with("beast.http")) {
    return say("the server at " + url +
                   " answers, but not as a DevTools endpoint (errors, or a broken answer): "
                   "another program holds the port. Give the debug browser another port: " +
                   other_port + ".",
               url +
                   " 上的服务器有应答，但不是 DevTools 端点（报错或应答损坏）：端口被其他程序占用。"
                   "请给调试浏览器换一个端口：" +
                   other_port + "。");
  }
  if (!is_loopback_host(url)) {
    return say("nothing answers at " + url +
                   ": check that the browser on that machine runs with --remote-debugging-port=" +
                   port + " and that its port can be reached from here.",
               url + " 没有应答：请确认那台机器上的浏览器带 --remote-debugging-port=" + port +
                   " 运行，并且从这里能连到该端口。");
  }
  if (inv.launch) {
    return say("the endpoint at " + url +
                   " stopped answering while mervik waited for it: run the "
                   "same command again.",
               url + " 的端点在 mervik 等待时停止了应答：请重新运行同一命令。");
  }
  if (inv.command == Command::init || inv.command == Command::watch) {
    return say(
        "nothing answers at " + url +
            ": run the same command without --no-launch, so that mervik starts its debug "
            "browser there.",
        url + " 没有应答：请去掉 --no-launch 重新运行同一命令，让 mervik 在那里启动调试浏览器。");
  }
  const std::string init = quoted_command(command_for(inv, Command::init, facts.syntax));
  return say(
      "nothing answers at " + url + ": start the debug browser and sign in there with " + init +
          ", or add --launch to this command.",
      url + " 没有应答：请先用 " + init + " 启动调试浏览器并在其中登录，或给本命令加上 --launch。");
}

std::string connect_failed(const Invocation& inv, const FailureFacts& facts) {
  const std::string port = std::to_string(inv.cdp_port);
  switch (facts.endpoint) {
    case Endpoint::other:
    case Endpoint::silent: {
      const auto other_port =
          quoted_command(command_for(inv, Command::init, facts.syntax, other_cdp_url(inv)));
      return say("port " + port +
                     " answers, but not as a DevTools endpoint: another program holds it. Give "
                     "the debug browser another port: " +
                     other_port + ".",
                 "端口 " + port +
                     " 有应答，但不是 DevTools 端点：它被其他程序占用。请给调试浏览器换"
                     "一个端口：" +
                     other_port + "。");
    }
    case Endpoint::nothing: {
      const auto init = quoted_command(command_for(inv, Command::init, facts.syntax));
      return say("the browser at " + inv.cdp_url +
                     " stopped answering while mervik attached to it: start it again with " + init +
                     ", then run the same command again.",
                 inv.cdp_url + " 上的浏览器在 mervik 连接时停止了应答：请用 " + init +
                     " 重新启动它，然后重新运行同一命令。");
    }
    default:
      break;
  }
  return inv.verbose
             ? say("the browser at " + inv.cdp_url +
                       " answers, but attaching to it failed for the reason above; run the same "
                       "command again once it is mended.",
                   inv.cdp_url +
                       " 上的浏览器有应答，但连接失败，原因见上；解决后重新运行同一命令。")
             : say("the browser at " + inv.cdp_url +
                       " answers, but attaching to it failed: run the same command with --verbose "
                       "to see why.",
                   inv.cdp_url +
                       " 上的浏览器有应答，但连接失败：请加 --verbose 重新运行同一命令查看原因。");
}

std::string chrome_path_missing(const Invocation& inv, const FailureFacts& facts) {
  const std::string path = inv.chrome_path.value_or("");
  const std::string found = facts.found_browser.empty()
                                ? std::string()
                                : say(" (mervik finds " + facts.found_browser + " on its own)",
                                      "（mervik 自己能找到 " + facts.found_browser + "）");
  if (inv.chrome_path_source == Source::environment) {
    return say(std::string(kChromePathVariable) + " names " + path +
                   ", where nothing exists: set it to the browser's executable, or unset it" +
                   found + ".",
               std::string("环境变量 ") + kChromePathVariable + " 指向 " + path +
                   "，那里什么也没有：请把它设为浏览器的可执行文件，或取消设置" + found + "。");
  }
  return say("nothing exists at " + path +
                 ": give --chrome-path the full path of the Chrome or Edge executable, or leave it "
                 "out" +
                 found + ".",
             path + " 不存在：请给 --chrome-path 写 Chrome 或 Edge 可执行文件的完整路径，或不写它" +
                 found + "。");
}

std::string no_chrome(const Invocation& inv, os::CommandSyntax syntax) {
  if (syntax == os::CommandSyntax::windows) {
    // Quoted although it needs none: the real path most likely has a space in it.
    const auto next = quoted_command(
        command_for(inv, inv.command, syntax, std::nullopt, R"("C:\path\to\chrome.exe")"));
    return say(
        "no Chrome or Edge was found on PATH or where they install: install Google "
        "Chrome or Microsoft Edge, or name it with " +
            next + " or with " + kChromePathVariable + ".",
        "在 PATH 和默认安装位置都找不到 Chrome 或 Edge：请安装 Google Chrome 或 Microsoft "
        "Edge，或用 " +
            next + " 或环境变量 " + kChromePathVariable + " 指定它。");
  }
  Invocation with_path = inv;
  with_path.chrome_path = "/path/to/chrome";
  with_path.chrome_path_source = Source::command_line;
  const auto next = quoted_command(same_command(with_path, syntax));
  return say(
      "no Chrome, Edge or Chromium was found on PATH: install one (on Debian: apt-get "
      "install chromium), or name it with " +
          next + " or with " + kChromePathVariable + ".",
      "在 PATH 上找不到 Chrome、Edge 或 Chromium：请安装一个（Debian 上：apt-get install "
      "chromium），或用 " +
          next + " 或环境变量 " + kChromePathVariable + " 指定它。");
}

std::string launch_failed(const std::exception_ptr& error, const FailureFacts& facts) {
  std::string reason;
  if (auto os_error = find_in_chain<std::system_error>(error))
    reason = error_reason(os_error->code());
  const std::string exe =
      facts.browser_executable.empty() ? "--chrome-path" : facts.browser_executable;
  const std::string why = reason.empty() ? "" : " (" + reason + ")";
  return say(exe + " could not be started" + why +
                 ": check that --chrome-path names the browser's executable file and that you may "
                 "run it.",
             exe + " 无法启动" + why +
                 "：请确认 --chrome-path 指向浏览器的可执行文件，并且你有权运行它。");
}

std::string profile_hint(std::string_view message, const Invocation& inv,
                         const FailureFacts& facts) {
  const std::string dir = facts.profile_dir;
  if (message == kOutsideProfileRoot) {
    return say(dir +
                   " leads outside ~/.mervik/chrome-profiles (a symbolic link?); nothing was "
                   "removed. Look at it yourself and remove it by hand if it is yours.",
               dir +
                   " 指向 ~/.mervik/chrome-profiles 之外（符号链接？）；没有删除任何东西。请自行"
                   "查看，确属你的再手动删除。");
  }
  if (message == kNotOwnedProfile) {
    return say(dir +
                   " is a link to another directory; nothing was removed. Remove the link by hand "
                   "if you no longer need it.",
               dir + " 是指向另一个目录的链接；没有删除任何东西。如不再需要，请手动删除该链接。");
  }
  if (starts_with(message, kProfileNotDirectory)) {
    return say(dir +
                   " is a file, not a directory; nothing was removed. Move it away or remove it by "
                   "hand if you do not need it.",
               dir + " 是文件而不是目录；没有删除任何东西。如不需要，请把它移走或手动删除。");
  }
  const auto again = quoted_command(command_for(inv, Command::clear_profile, facts.syntax));
  return say("a browser probably still uses " + dir +
                 ": close every window of the debug browser "
                 "of port " +
                 std::to_string(inv.cdp_port) + ", then run " + again + " again.",
             "可能仍有浏览器在使用 " + dir + "：请关闭端口 " + std::to_string(inv.cdp_port) +
                 " 的调试浏览器的所有窗口，然后重新运行 " + again + "。");
}

std::string not_captured(const domain::SeedRequestNotCapturedError& e, const Invocation& inv,
                         const FailureFacts& facts) {
  const std::string seconds = seconds_text(inv.timeout_seconds);
  if (!e.login_detected()) {
    const auto init = quoted_command(command_for(inv, Command::init, facts.syntax));
    const auto watch = quoted_command(command_for(inv, Command::watch, facts.syntax));
    return say("no Rufus request came from the product page in " + seconds +
                   " s: sign in first with " + init + ", or let " + watch +
                   " wait for your sign-in; if you are signed in, check that this product offers "
                   "Rufus.",
               "商品页面在 " + seconds + " 秒内没有发出 Rufus 请求：请先用 " + init +
                   " 登录，或用 " + watch + " 等待你登录；如果已经登录，请确认该商品提供 Rufus。");
  }
  if (!*e.login_detected()) {
    // The default gives five minutes; more than that is asked for by name.
    std::string watch = command_for(inv, Command::watch, facts.syntax);
    if (inv.timeout_seconds >= 300) {
      watch += " --timeout " + std::to_string(std::min(inv.timeout_seconds * 2, 86400));
    }
    return say(
        "the sign-in was never seen in " + seconds +
            " s: sign in to the marketplace in the tab mervik opened (its account area then "
            "shows your name), then run " +
            quoted_command(watch) + " again.",
        "在 " + seconds +
            " 秒内始终没有看到登录：请在 mervik 打开的标签页中登录站点（之后账户区域会显示你的"
            "名字），然后重新运行 " +
            quoted_command(watch) + "。");
  }
  const auto capture =
      quoted_command(command_for(inv, Command::capture, facts.syntax) + " --timeout 60");
  return say("you are signed in, but the product page " + inv.page_url +
                 " sent no Rufus request in time: check in the browser that this product offers "
                 "Rufus, then try " +
                 capture + ", or another ASIN.",
             "你已登录，但商品页面 " + inv.page_url +
                 " 没有及时发出 Rufus 请求：请在浏览器中确认该商品"
                 "提供 Rufus，然后试试 " +
                 capture + "，或换一个 ASIN。");
}

// What a net::ERR_ code of the browser means, when it is a common one.
std::string net_error_meaning(std::string_view code) {
  struct Meaning {
    std::string_view code, english, chinese;
  };
  static constexpr Meaning kMeanings[] = {
      {"net::ERR_NAME_NOT_RESOLVED", "the host name is unknown (a typo, or no name service)",
       "主机名无法解析（拼写错误，或没有域名服务）"},
      {"net::ERR_CONNECTION_REFUSED", "nothing listens at that address", "该地址上没有程序在监听"},
      {"net::ERR_INTERNET_DISCONNECTED", "this machine is offline", "本机没有联网"},
      {"net::ERR_CONNECTION_TIMED_OUT", "the server did not answer", "服务器没有应答"},
      {"net::ERR_TIMED_OUT", "the server did not answer", "服务器没有应答"},
      {"net::ERR_ADDRESS_UNREACHABLE", "there is no route to the server", "没有通往服务器的路由"},
      {"net::ERR_CONNECTION_RESET", "the connection was broken off", "连接被中断"},
      {"net::ERR_CONNECTION_CLOSED", "the connection was broken off", "连接被中断"},
      {"net::ERR_PROXY_CONNECTION_FAILED", "the proxy cannot be reached", "无法连接代理服务器"},
      {"net::ERR_TUNNEL_CONNECTION_FAILED", "the proxy cannot be reached", "无法连接代理服务器"},
      {"net::ERR_UNSAFE_PORT", "the browser refuses that port", "浏览器拒绝访问该端口"},
  };
  for (const auto& m : kMeanings) {
    if (m.code == code) return say(m.english, m.chinese);
  }
  if (starts_with(code, "net::ERR_CERT_")) {
    return say("the site's certificate is not trusted", "该网站的证书不受信任");
  }
  return {};
}

std::string page_not_reached(const std::string& message, const Invocation& inv) {
  const std::string code = message.substr(0, message.find_first_of(" \t"));
  const auto at = message.find(" at ");
  const std::string url = at == std::string::npos ? std::string() : message.substr(at + 4);
  std::string option;
  if (!url.empty() && url == inv.marketplace_url) option = "--marketplace-url";
  if (!url.empty() && url == inv.page_url && takes_product(inv.command)) option = "--page-url";
  const std::string meaning = net_error_meaning(code);
  const std::string what = url.empty() ? say("the page", "页面") : url;
  const std::string check =
      option.empty() ? say("check the address and this machine's network", "请检查地址和本机网络")
                     : say("check the address (" + option + ") and this machine's network",
                           "请检查地址（" + option + "）和本机网络");
  return say("the browser could not load " + what + ": " + code +
                 (meaning.empty() ? "" : " means " + meaning) + "; " + check +
                 ", then run the same command again.",
             "浏览器无法打开 " + what + "：" + code + (meaning.empty() ? "" : "，即" + meaning) +
                 "；" + check + "，然后重新运行同一命令。");
}

std::string browser_lost(const Invocation& inv, const FailureFacts& facts) {
  if (facts.endpoint == Endpoint::devtools) {
    return say(
        "the browser still runs, but the tab the command worked in was closed: run the "
        "same command again and leave its tab open until the command ends.",
        "浏览器仍在运行，但命令所用的标签页被关闭了：请重新运行同一命令，并在命令结束前保持"
        "该标签页打开。");
  }
  const auto init = quoted_command(command_for(inv, Command::init, facts.syntax));
  return say("the browser went away (it was closed or crashed): start it again with " + init +
                 ", then run the same command again.",
             "浏览器已不在（被关闭或崩溃）：请用 " + init + " 重新启动它，然后重新运行同一命令。");
}

std::string browser_too_slow(const std::string& message, const Invocation& inv) {
  // A tab whose storage the command needs ("the tab at URL did not hand over ...").
  constexpr std::string_view kTab = "the tab at ";
  if (starts_with(message, kTab)) {
    const std::size_t end = message.find(" did not", kTab.size());
    const std::string url =
        message.substr(kTab.size(), end == std::string::npos ? 0 : end - kTab.size());
    return say("the tab at " + url +
                   " does not answer (busy, frozen, or held by a dialog): bring it to the front "
                   "and close any dialog, or reload or close it, then run the same command again.",
               "位于 " + url +
                   " 的标签页没有应答（忙碌、卡住，或被对话框挡住）：请切换到该标签页并关闭对话框，"
                   "或重新加载、关闭它，然后重新运行同一命令。");
  }
  const std::string more = longer_timeout(inv);
  return say(
      "the browser did not finish in time (busy, frozen, or held by a dialog?): look at its "
      "window, then run the same command again, with more time if its pages are slow: "
      "--timeout " +
          more + ".",
      "浏览器没有及时完成（忙碌、卡住，或被对话框挡住？）：请查看它的窗口，然后重新运行同一"
      "命令；如果页面加载慢，请给更多时间：--timeout " +
          more + "。");
}

std::string generic(const Invocation& inv) {
  return inv.verbose
             ? say("the lines above say what failed underneath; once that is mended, run the "
                   "same command again.",
                   "上面几行说明了底层的失败；解决后重新运行同一命令。")
             : say("run the same command with --verbose to see what failed underneath.",
                   "请加 --verbose 重新运行同一命令，查看底层的失败原因。");
}

// The hint for one of the service's own failures, told apart by its fixed message.
std::string domain_hint(std::string_view message, const std::exception_ptr& error,
                        const Invocation& inv, const FailureFacts& facts) {
  if (starts_with(message, kEndpointUnavailable)) return endpoint_unavailable(error, inv, facts);
  if (starts_with(message, kConnectFailed)) return connect_failed(inv, facts);
  if (starts_with(message, kChromePathMissing)) return chrome_path_missing(inv, facts);
  if (starts_with(message, kNoChrome)) return no_chrome(inv, facts.syntax);
  if (starts_with(message, kLaunchFailed)) return launch_failed(error, facts);
  if (starts_with(message, kClientMissing)) {
    return say(
        "this mervik was built without its browser automation client: use the mervik "
        "program that the project's build makes.",
        "这个 mervik 构建时没有带浏览器自动化客户端：请使用项目构建生成的 mervik 程序。");
  }
  if (message == kOutsideProfileRoot || message == kNotOwnedProfile ||
      starts_with(message, kProfileNotDirectory) || starts_with(message, kProfileRemovalFailed)) {
    return profile_hint(message, inv, facts);
  }
  // clear-profile's own refusals (a browser on the port, a lock held) name the process and
  // what to do already.
  if (inv.command == Command::clear_profile) return {};
  if (starts_with(message, kFirstTabUnresponsive)) {
    return say(
        "the browser's first tab, the one the command reuses, does not answer (busy, frozen, "
        "or held by a dialog): bring it to the front and close any dialog, or reload or close "
        "it, then run the same command again.",
        "命令要复用的浏览器第一个标签页没有应答（忙碌、卡住，或被对话框挡住）：请切换到该标签页"
        "并关闭对话框，或重新加载、关闭它，然后重新运行同一命令。");
  }
  if (starts_with(message, kStorageNotHandedOver)) {
    const std::string more = longer_timeout(inv);
    return say(
        "the marketplace tab is busy, frozen, or held by a dialog: bring it to the front and "
        "close any dialog, then run the same command again, with more time if the page is "
        "slow: --timeout " +
            more + ".",
        "市场标签页忙碌、卡住，或被对话框挡住：请切换到该标签页并关闭对话框，然后重新运行同一"
        "命令；如果页面慢，请给更多时间：--timeout " +
            more + "。");
  }
  if (starts_with(message, kBodyNotHandedOver)) {
    return say(
        "the browser saw the Rufus request but did not hand over its body (the tab "
        "went away, or the body was too large): run the same command again.",
        "浏览器看到了 Rufus 请求，却没有交出请求体（标签页已关闭，或请求体太大）：请重新"
        "运行同一命令。");
  }
  if (find_in_chain<std::filesystem::filesystem_error>(error)) {
    return say("check that your home directory (" + os::path_to_utf8(os::home_directory()) +
                   ") holds .mervik/chrome-profiles as directories you can write to.",
               "请确认你的主目录（" + os::path_to_utf8(os::home_directory()) +
                   "）中的 .mervik/chrome-profiles 是你可写的目录。");
  }
  return generic(inv);
}

std::string hint_text(const std::exception_ptr& error, const Invocation& inv,
                      const FailureFacts& facts) {
  try {
    std::rethrow_exception(error);
  } catch (const automation::InterruptedError&) {
    return {};
  } catch (const UsageError&) {
    return {};  // the tool's own line names the value and what to write instead
  } catch (const OutputError&) {
    return {};  // likewise; a result that could not be written went to stdout
  } catch (...) {
  }
  // The demo brings its own marketplace and browser: none of the user's set-up is at fault.
  if (inv.command == Command::demo) {
    return say(
        "the demo's own Chromium or marketplace failed: run `mervik amazon-rufus demo "
        "--verbose` to see why; --chrome-path picks another Chromium.",
        "演示自带的 Chromium 或站点出错：运行 `mervik amazon-rufus demo --verbose` 查看原因；"
        "--chrome-path 可换用另一个 Chromium。");
  }
  try {
    std::rethrow_exception(error);
  } catch (const domain::SeedRequestNotCapturedError& e) {
    return not_captured(e, inv, facts);
  } catch (const domain::DomainError& e) {
    return domain_hint(e.what(), error, inv, facts);
  } catch (const automation::TargetClosedError&) {
    return browser_lost(inv, facts);
  } catch (const automation::TimeoutError& e) {
    return browser_too_slow(e.what(), inv);
  } catch (const automation::ProtocolError&) {
    return generic(inv);
  } catch (const automation::Error& e) {
    if (starts_with(e.what(), "net::ERR_")) return page_not_reached(e.what(), inv);
    return generic(inv);
  } catch (...) {
    return generic(inv);
  }
}

// What answers at the CDP URL now.
Endpoint ask_endpoint(const std::string& cdp_url) {
  try {
    const net::HttpResponse answer = net::http_get(net::version_url(cdp_url), kEndpointCheck);
    boost::system::error_code ec;
    const auto json = boost::json::parse(answer.body, ec);
    const auto* obj = ec ? nullptr : json.if_object();
    const auto* ws = obj ? obj->if_contains("webSocketDebuggerUrl") : nullptr;
    return answer.status == 200 && ws && ws->is_string() ? Endpoint::devtools : Endpoint::other;
  } catch (const net::HttpClientError& e) {
    return e.code() == boost::system::errc::timed_out ? Endpoint::silent : Endpoint::nothing;
  } catch (...) {
    return Endpoint::not_asked;
  }
}

}  // namespace

std::string next_command(const Invocation& inv, Command target, os::CommandSyntax syntax) {
  return command_for(inv, target, syntax);
}

FailureFacts gather_failure_facts(const std::exception_ptr& error, const Invocation& inv,
                                  svc::BrowserAttachService& service) {
  FailureFacts facts;
  facts.superuser = os::is_superuser();
  facts.launched_pid = service.launched_process_id;
  facts.launched_ended =
      service.ended_process_id && service.ended_process_id == service.launched_process_id;
  try {
    facts.profile_dir = os::path_to_utf8(service.owned_profile_dir(inv.cdp_port));
  } catch (...) {
  }
  const std::string message = message_of(error);
  const bool launch_related = facts.launched_pid || starts_with(message, kLaunchFailed);
  if (launch_related) {
    try {
      facts.browser_executable = service._resolve_chrome_path(inv.chrome_path);
    } catch (...) {
    }
  }
  if (starts_with(message, kChromePathMissing)) {
    try {
      facts.found_browser = service._resolve_chrome_path(std::nullopt);
    } catch (...) {
    }
  }
  bool lost = false;
  try {
    std::rethrow_exception(error);
  } catch (const automation::TargetClosedError&) {
    lost = true;
  } catch (...) {
  }
  if (lost || starts_with(message, kConnectFailed)) facts.endpoint = ask_endpoint(inv.cdp_url);
  return facts;
}

std::string hint_for(const std::exception_ptr& error, const Invocation& inv,
                     const FailureFacts& facts) {
  if (!error) return {};
  std::string text;
  try {
    text = hint_text(error, inv, facts);
  } catch (...) {
    return {};
  }
  if (text.empty()) return {};
  return safe_line(say("Hint: ", "提示：") + text, kMaxHintBytes);
}

}  // namespace mervik::cli
