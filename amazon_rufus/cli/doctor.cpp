#include "amazon_rufus/cli/doctor.hpp"

#include <boost/asio/error.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/hints.hpp"
#include "amazon_rufus/cli/messages.hpp"
#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "automation/automation.hpp"
#include "net/endpoint.hpp"
#include "net/http_get.hpp"
#include "os/browser_version.hpp"
#include "os/command_lookup.hpp"
#include "os/environment.hpp"
#include "os/loopback_port.hpp"
#include "os/path_text.hpp"
#include "os/profile_lock.hpp"

namespace mervik::cli {
namespace {

namespace fs = std::filesystem;
namespace svc = amazon_rufus::services;
namespace json = boost::json;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

enum class Status { ok, warn, fail };

const char* status_word(Status s) {
  switch (s) {
    case Status::ok:
      return "ok";
    case Status::warn:
      return "warn";
    case Status::fail:
      return "fail";
  }
  return "fail";
}

struct Check {
  std::string id;     // stable, for --json readers
  std::string title;  // as the line shows it
  Status status = Status::ok;
  std::string found;
  std::string todo;  // what to do; empty when ok
  json::object facts;
};

// The doctor's whole time, shared out among the steps that wait.
class Budget {
 public:
  explicit Budget(int seconds) : end_(SteadyClock::now() + std::chrono::seconds(seconds)) {}
  // What is left, at most `cap`; zero or less when the time is up.
  milliseconds left(milliseconds cap) const {
    const auto left = std::chrono::duration_cast<milliseconds>(end_ - SteadyClock::now());
    return std::min(left, cap);
  }
  bool over() const { return SteadyClock::now() >= end_; }

 private:
  SteadyClock::time_point end_;
};

// ---- what holds the DevTools port ----------------------------------------------------

struct Listener {
  enum class Kind { nothing, devtools, http, silent, unchecked } kind = Kind::unchecked;
  std::string address;                   // "127.0.0.1:9222", "[::1]:9222"
  std::string url;                       // the endpoint's URL on that address
  int status = 0;                        // the HTTP status of a non-DevTools answer
  std::string browser;                   // "Chrome/156.0.8078.159", "HeadlessChrome/..."
  std::string reason;                    // why a listener counts as silent
  std::optional<bool> on_owned_profile;  // absent: cannot be told
  std::optional<std::int64_t> pid;       // the browser's process, when attached
  std::string attach_error;              // attaching failed (a DevTools endpoint only)
};

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool nobody_there(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return ec == e::connection_refused || ec == e::network_unreachable || ec == e::host_unreachable ||
         ec == e::address_family_not_supported ||
         ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::invalid_argument || ec == e::host_not_found;
}

Listener probe(const std::string& host, int port, const Budget& budget) {
  Listener l;
  l.address = bracketed(host) + ":" + std::to_string(port);
  l.url = "http://" + l.address;
  const milliseconds limit = budget.left(milliseconds(1000));
  if (limit.count() <= 0) return l;
  try {
    const net::HttpResponse answer = net::http_get(net::version_url(l.url), limit);
    boost::system::error_code ec;
    const json::value v = json::parse(answer.body, ec);
    const json::object* obj = ec ? nullptr : v.if_object();
    const json::value* ws = obj ? obj->if_contains("webSocketDebuggerUrl") : nullptr;
    if (answer.status == 200 && ws && ws->is_string()) {
      l.kind = Listener::Kind::devtools;
      if (const json::value* b = obj->if_contains("Browser"); b && b->is_string()) {
        l.browser = safe_line(std::string(b->get_string()), 100);
      }
    } else {
      l.kind = Listener::Kind::http;
      l.status = answer.status;
    }
  } catch (const net::HttpClientError& e) {
    if (nobody_there(e.code())) {
      l.kind = Listener::Kind::nothing;
    } else {
      l.kind = Listener::Kind::silent;
      l.reason = e.code() == boost::system::errc::timed_out
                     ? say("no answer within a second", "一秒内没有应答")
                     : safe_line(e.code().message(), 100);
    }
  }
  return l;
}

// The process id of the browser process in SystemInfo.getProcessInfo's answer.
std::optional<std::int64_t> browser_pid(const json::value& answer) {
  const json::object* obj = answer.if_object();
  const json::value* list = obj ? obj->if_contains("processInfo") : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  for (const json::value& entry : list->get_array()) {
    const json::object* p = entry.if_object();
    const json::value* type = p ? p->if_contains("type") : nullptr;
    const json::value* id = p ? p->if_contains("id") : nullptr;
    if (!type || !id || !type->is_string() || type->get_string() != "browser") continue;
    boost::system::error_code ec;
    const auto pid = id->to_number<std::int64_t>(ec);
    if (!ec) return pid;
  }
  return std::nullopt;
}

// What attaching to a DevTools endpoint tells: its browser process and its cookies.
struct Attached {
  std::optional<std::int64_t> pid;
  std::optional<json::array> cookies;
};

Attached attach(const Listener& l, const svc::ServiceSeams& seams, const Budget& budget,
                std::string& error) {
  Attached result;
  const milliseconds limit = budget.left(milliseconds(8000));
  if (limit.count() <= 0) {
    error = say("no time left to attach", "没有时间连接");
    return result;
  }
  automation::ClientFactory factory =
      seams.client_factory ? seams.client_factory : automation::registered_client_factory();
  if (!factory) {
    error = say("no automation client", "没有自动化客户端");
    return result;
  }
  std::unique_ptr<automation::ClientLauncher> launcher;
  try {
    launcher = factory();
    auto client = launcher->start();
    auto browser = client->chromium()->connect_over_cdp(l.url, {.timeout = limit.count()});
    browser->set_call_deadline(std::max<std::int64_t>(1, budget.left(limit).count()));
    auto session = browser->new_browser_cdp_session();
    result.pid = browser_pid(session->send("SystemInfo.getProcessInfo"));
    const json::value answer = session->send("Storage.getCookies");
    if (const json::object* obj = answer.if_object()) {
      if (const json::value* c = obj->if_contains("cookies"); c && c->is_array()) {
        result.cookies = c->get_array();
      }
    }
  } catch (const automation::InterruptedError&) {
    if (launcher) launcher->stop();
    throw;
  } catch (const std::exception& e) {
    error = safe_line(e.what(), 200);
  }
  try {
    if (launcher) launcher->stop();
  } catch (const std::exception&) {
  }
  return result;
}

// ---- the owned profile ---------------------------------------------------------------

struct Profile {
  fs::path dir;
  bool exists = false;
  bool is_directory = false;
  std::uintmax_t bytes = 0;
  std::uintmax_t files = 0;
  bool size_complete = true;
  os::ProfileLock lock;
};

Profile read_profile(const fs::path& dir, const Budget& budget) {
  Profile p;
  p.dir = dir;
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  p.exists = !ec && fs::exists(st);
  p.is_directory = p.exists && fs::is_directory(fs::status(dir, ec)) && !ec;
  if (!p.is_directory) return p;
  const auto until = SteadyClock::now() + budget.left(milliseconds(2000));
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if ((p.files & 255) == 0 && SteadyClock::now() > until) {
      p.size_complete = false;
      break;
    }
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec)) continue;  // counted as the link, never followed
    if (it->is_regular_file(entry_ec)) {
      p.bytes += it->file_size(entry_ec);
      ++p.files;
    }
  }
  p.lock = os::read_profile_lock(dir);
  return p;
}

std::string size_text(const Profile& p) {
  const double mb = static_cast<double>(p.bytes) / (1024.0 * 1024.0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MB", mb);
  const std::string files = std::to_string(p.files);
  return (p.size_complete ? "" : say("at least ", "至少 ")) + buf +
         say(" in " + files + " files", "，" + files + " 个文件");
}

// "process 42 (chromium)", or what stands for a holder the lock does not name.
std::string holder_text(const os::ProfileLock& lock) {
  if (!lock.pid) return say("a process it does not name", "未具名的进程");
  std::string who = say("process ", "进程 ") + std::to_string(*lock.pid);
  if (!lock.program.empty()) who += " (" + safe_line(lock.program, 60) + ")";
  return who;
}

// ---- the browser executable ----------------------------------------------------------

struct Executable {
  std::optional<std::string> path;
  std::string how;
  std::string error;  // why none was found
  std::optional<std::string> version;
  bool adds_no_sandbox = false;  // a launcher script that passes --no-sandbox
};

std::string how_found(const std::string& path, const Invocation& inv,
                      svc::BrowserAttachService& service) {
  if (inv.chrome_path) {
    return inv.chrome_path_source == Source::environment
               ? say(std::string("named by ") + kChromePathVariable,
                     std::string("由 ") + kChromePathVariable + " 指定")
               : say("named by --chrome-path", "由 --chrome-path 指定");
  }
  const os::CommandSearch search = os::command_search(
      [&service](const std::string& name) { return service.seams().environment->get(name); });
  for (const char* name :
       {"chrome.exe", "chrome", "msedge.exe", "msedge", "google-chrome", "google-chrome-stable",
        "chromium", "chromium-browser", "microsoft-edge", "microsoft-edge-stable"}) {
    if (auto found = os::find_command(search, name); found && os::path_to_utf8(*found) == path) {
      return say(std::string("found on the search path as ") + name,
                 std::string("在搜索路径上找到：") + name);
    }
  }
  return say("found at its usual install location", "在常用安装位置找到");
}

bool script_adds_no_sandbox(const std::string& path) {
  std::ifstream in(os::path_from_utf8(path), std::ios::binary);
  std::string text(16384, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text.starts_with("#!") && text.find("--no-sandbox") != std::string::npos;
}

Executable find_executable(const Invocation& inv, svc::BrowserAttachService& service,
                           const Budget& budget) {
  Executable e;
  try {
    e.path = service._resolve_chrome_path(inv.chrome_path);
  } catch (const amazon_rufus::domain::ChromeCdpUnavailableError& error) {
    e.error = error.what();
    return e;
  }
  e.how = how_found(*e.path, inv, service);
  e.adds_no_sandbox = script_adds_no_sandbox(*e.path);
  const milliseconds limit = budget.left(milliseconds(3000));
  if (limit.count() > 0) e.version = os::browser_version(os::path_from_utf8(*e.path), limit);
  if (e.version) {
    // "Chromium 156.0.8078.159 built on Debian ...": the name and the number are the version.
    if (auto at = e.version->find(" built on "); at != std::string::npos) e.version->resize(at);
    *e.version = safe_line(*e.version, 120);
  }
  return e;
}

// The first whole number after the first '/' or blank ("Chrome/156.0..." and
// "Chromium 156.0.8078.159 built on ..." give 156), or the leading one ("120.0.6099.130").
std::optional<int> major_version(const std::string& text) {
  std::size_t at = text.find_first_of("/ ");
  at = at == std::string::npos ? 0 : at + 1;
  std::size_t end = at;
  while (end < text.size() && end - at < 6 && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at) return std::nullopt;
  return std::stoi(text.substr(at, end - at));
}

// ---- the sign-in cookies -------------------------------------------------------------

// Seconds since the epoch as "2027-03-01 12:00 UTC".
std::string utc_text(double seconds) {
  const auto total = static_cast<std::int64_t>(seconds);
  std::int64_t days = total / 86400;
  std::int64_t rest = total % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from a day count (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld UTC",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest % 3600 / 60));
  return buf;
}

// The sign-in cookies among `cookies`: name, domain and expiry, never the value.
json::array sign_in_cookies(const json::array& cookies, const std::string& marketplace_url,
                            svc::BrowserAttachService& service) {
  json::array out;
  for (const json::value& v : cookies) {
    const json::object* c = v.if_object();
    if (!c || !service._is_marketplace_login_cookie(*c, marketplace_url)) continue;
    json::object entry;
    const json::value* name = c->if_contains("name");
    const json::value* domain = c->if_contains("domain");
    entry["name"] = name && name->is_string() ? safe_line(std::string(name->get_string()), 80) : "";
    entry["domain"] =
        domain && domain->is_string() ? safe_line(std::string(domain->get_string()), 120) : "";
    const json::value* session = c->if_contains("session");
    const json::value* expires = c->if_contains("expires");
    boost::system::error_code ec;
    const double at = expires ? expires->to_number<double>(ec) : -1;
    if ((session && session->is_bool() && session->get_bool()) || ec || at <= 0) {
      entry["expires"] = "session";
    } else {
      entry["expires"] = utc_text(at);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// ---- the checks ----------------------------------------------------------------------

struct Findings {
  const Invocation& inv;
  int port = 9222;
  Executable exe;
  Listener main;                  // the address of --cdp-url
  std::optional<Listener> other;  // [::1] beside 127.0.0.1
  Profile profile;
  std::optional<json::array> cookies;
  bool root = false;
};

std::string other_port_hint(const Findings& f) {
  int free = 0;
  try {
    free = os::free_loopback_port();
  } catch (const std::system_error&) {
  }
  const std::string port = free > 0 ? std::to_string(free) : std::to_string(f.port + 1);
  return "--cdp-url http://127.0.0.1:" + port;
}

Check browser_check(const Findings& f) {
  Check c{.id = "browser", .title = say("browser", "浏览器")};
  const bool attached_only = f.main.kind == Listener::Kind::devtools;
  if (!f.exe.path) {
    c.status = attached_only ? Status::warn : Status::fail;
    // The launch's own message in Chinese; the line in the user's language elsewhere.
    const std::string named_by = f.inv.chrome_path_source == Source::environment
                                     ? std::string(kChromePathVariable)
                                     : std::string("--chrome-path");
    c.found = safe_line(
        f.inv.chrome_path
            ? say("the executable that " + named_by +
                      " names does not exist: " + *f.inv.chrome_path,
                  f.exe.error)
            : say("no Chrome or Edge on the search path or at the usual install locations",
                  f.exe.error),
        300);
    c.todo = attached_only
                 ? say("watch uses the browser on the port; to let mervik launch one, install "
                       "Chrome or Edge or name it with --chrome-path",
                       "watch 会使用端口上的浏览器；如需 mervik 自行启动，请安装 Chrome 或 Edge，"
                       "或用 --chrome-path 指定")
             : f.inv.chrome_path
                 ? say("name an executable that exists", "请指定一个存在的可执行文件")
                 : say("install Chrome or Edge, or name the executable with --chrome-path PATH",
                       "请安装 Chrome 或 Edge，或用 --chrome-path PATH 指定可执行文件");
    return c;
  }
  const std::string path = safe_line(*f.exe.path, 300);
  c.facts["path"] = *f.exe.path;
  c.facts["found_by"] = f.exe.how;
  c.facts["version"] = f.exe.version ? json::value(*f.exe.version) : json::value(nullptr);
  c.found = path + say(" (", "（") + f.exe.how + say("), ", "），") +
            (f.exe.version ? *f.exe.version : say("version unknown", "版本未知"));
  return c;
}

Check root_check(const Findings& f) {
  Check c{.id = "root", .title = say("user", "用户")};
  c.facts["root"] = f.root;
  if (!f.root) {
    c.found = say("not running as root", "不是以 root 运行");
    return c;
  }
  if (f.exe.adds_no_sandbox) {
    c.found = say("running as root; the browser command adds --no-sandbox",
                  "以 root 运行；浏览器命令已加上 --no-sandbox");
    return c;
  }
  // Words the user can paste: a path with a space in it is quoted for the shell.
  const std::string profile = shell_word(safe_line(os::path_to_utf8(f.profile.dir), 300));
  const std::string exe = shell_word(f.exe.path ? safe_line(*f.exe.path, 200) : "chromium");
  const std::string start = exe +
                            " --no-sandbox --remote-debugging-port=" + std::to_string(f.port) +
                            " --user-data-dir=" + profile;
  if (f.main.kind == Listener::Kind::devtools) {
    c.status = Status::warn;
    c.found =
        say("running as root: a browser mervik launches would not start without "
            "--no-sandbox; the one on the port is used as it is",
            "以 root 运行：mervik 启动的浏览器没有 --no-sandbox 时无法启动；"
            "端口上的浏览器照常使用");
    c.todo =
        say("if it ends, start it again yourself: " + start, "如它退出，请自行重新启动：" + start);
    return c;
  }
  c.status = Status::fail;
  c.found = say("running as root: Chromium refuses to start as root without --no-sandbox",
                "以 root 运行：没有 --no-sandbox 时 Chromium 拒绝以 root 启动");
  c.todo = say("start the debug browser yourself (" + start +
                   ") and run with --no-launch, or point --chrome-path at a script that adds "
                   "--no-sandbox",
               "请自行启动调试浏览器（" + start +
                   "）并加 --no-launch 运行，或用 --chrome-path 指向一个加上 --no-sandbox 的脚本");
  return c;
}

void listener_facts(const Listener& l, json::object& facts) {
  static const char* const kinds[] = {"nothing", "devtools", "http", "silent", "unchecked"};
  facts["address"] = l.address;
  facts["holder"] = kinds[static_cast<int>(l.kind)];
  if (l.kind == Listener::Kind::devtools) {
    facts["browser"] = l.browser;
    facts["on_owned_profile"] =
        l.on_owned_profile ? json::value(*l.on_owned_profile) : json::value(nullptr);
    if (l.pid) facts["pid"] = *l.pid;
  }
  if (l.kind == Listener::Kind::http) facts["http_status"] = l.status;
}

std::string devtools_text(const Listener& l) {
  std::string text = say("a DevTools browser answers", "有 DevTools 浏览器在应答");
  if (!l.browser.empty()) text += " (" + l.browser + ")";
  return text;
}

// A listener the time did not reach.
void time_ran_out(Check& c) {
  c.status = Status::warn;
  c.found = say("not checked: the time ran out", "未检查：时间已用完");
  c.todo = say("run again with a larger --timeout", "请用更大的 --timeout 再运行");
}

// The address that --cdp-url names: what watch attaches to.
// `host`: the --cdp-url host, "localhost" read as 127.0.0.1, the one address a browser the
// tool launches listens on.
Check main_port_check(const Findings& f, const std::string& host) {
  const Listener& l = f.main;
  Check c{.id = "port", .title = say("port ", "端口 ") + l.address};
  listener_facts(l, c.facts);
  const std::string move_on =
      say("stop that program, or choose another port: ", "请停止该程序，或换一个端口：") +
      other_port_hint(f);
  switch (l.kind) {
    case Listener::Kind::unchecked:
      time_ran_out(c);
      break;
    case Listener::Kind::nothing:
      if (host == "127.0.0.1") {
        c.found = say("nothing listens; watch launches the browser on mervik's profile",
                      "没有程序在监听；watch 会在 mervik 的配置上启动浏览器");
      } else {
        c.status = Status::fail;
        c.found = say("nothing answers, and mervik launches browsers on 127.0.0.1 only",
                      "没有应答，而 mervik 只在 127.0.0.1 上启动浏览器");
        c.todo = host == "::1" || host.starts_with("127.")
                     ? say("start the debug browser yourself and run with --no-launch, or use "
                           "--cdp-url http://127.0.0.1:" +
                               std::to_string(f.port),
                           "请自行启动调试浏览器并加 --no-launch 运行，或使用 --cdp-url "
                           "http://127.0.0.1:" +
                               std::to_string(f.port))
                     : say("start the debug browser on that machine, or check --cdp-url",
                           "请在那台机器上启动调试浏览器，或检查 --cdp-url");
      }
      break;
    case Listener::Kind::devtools:
      if (!l.attach_error.empty()) {
        c.status = Status::fail;
        c.found = devtools_text(l) + say(", but attaching to it failed: ", "，但连接失败：") +
                  l.attach_error;
        c.todo = say("restart that browser, or close it and let watch launch one",
                     "请重启该浏览器，或关闭它，让 watch 自行启动");
      } else if (l.on_owned_profile.value_or(false)) {
        c.found = devtools_text(l) + say(", on mervik's profile", "，使用 mervik 的配置");
      } else if (!l.on_owned_profile) {
        c.status = Status::warn;
        c.found = devtools_text(l) + say("; whether it runs on mervik's profile cannot be told",
                                         "；无法判断它是否使用 mervik 的配置");
        c.todo = say("watch uses it as it is, with its profile's sign-in",
                     "watch 会照常使用它及其配置中的登录状态");
      } else {
        c.status = Status::warn;
        c.found = devtools_text(l) +
                  say(", on another profile than mervik's", "，使用的不是 mervik 的配置");
        c.todo =
            say("watch uses it as it is, with that profile's sign-in; close it to let "
                "watch launch one on mervik's profile",
                "watch 会照常使用它及其登录状态；如需使用 mervik 的配置，请关闭它");
      }
      break;
    case Listener::Kind::http:
      c.status = Status::fail;
      c.found = say(
          "another program answers HTTP " + std::to_string(l.status) + ", not a DevTools endpoint",
          "另一个程序以 HTTP " + std::to_string(l.status) + " 应答，不是 DevTools 端点");
      c.todo = move_on;
      break;
    case Listener::Kind::silent:
      c.status = Status::fail;
      c.found = say("a program accepts connections but does not answer HTTP (" + l.reason + ")",
                    "有程序接受连接，但不以 HTTP 应答（" + l.reason + "）");
      c.todo = move_on;
      break;
  }
  return c;
}

// The other loopback address ([::1] beside 127.0.0.1, or the reverse): a browser there is not
// the one watch reaches.
Check other_port_check(const Findings& f) {
  const Listener& l = *f.other;
  const bool ipv6 = l.address.starts_with("[");
  Check c{.id = ipv6 ? "port_ipv6" : "port_ipv4", .title = say("port ", "端口 ") + l.address};
  listener_facts(l, c.facts);
  switch (l.kind) {
    case Listener::Kind::unchecked:
      time_ran_out(c);
      break;
    case Listener::Kind::nothing:
      c.found = say("nothing listens", "没有程序在监听");
      break;
    case Listener::Kind::devtools:
      if (l.on_owned_profile.value_or(false)) {
        c.status = Status::fail;
        c.found = devtools_text(l) + say(" on mervik's profile, only on " + l.address,
                                         "，使用 mervik 的配置，只在 " + l.address + " 上");
        c.todo = say("run with --cdp-url " + l.url + " --no-launch, or close that browser",
                     "请用 --cdp-url " + l.url + " --no-launch 运行，或关闭该浏览器");
      } else {
        c.status = Status::warn;
        c.found = devtools_text(l) + say("; watch does not reach it on " + f.main.address,
                                         "；watch 在 " + f.main.address + " 上连不到它");
        c.todo = say("to use it: --cdp-url " + l.url + " --no-launch",
                     "如需使用它：--cdp-url " + l.url + " --no-launch");
      }
      break;
    case Listener::Kind::http:
    case Listener::Kind::silent:
      c.status = Status::warn;
      c.found = say("another program listens there", "另一个程序在此监听");
      c.todo = say("nothing to do for watch on " + f.main.address +
                       (ipv6 ? "; a browser you start yourself may bind [::1] when 127.0.0.1 "
                               "is taken"
                             : ""),
                   "对 " + f.main.address + " 上的 watch 没有影响");
      break;
  }
  return c;
}

bool some_browser_holds_owned(const Findings& f) {
  const auto holds = [](const Listener& l) {
    return l.kind == Listener::Kind::devtools && l.on_owned_profile.value_or(true);
  };
  return holds(f.main) || (f.other && holds(*f.other));
}

Check profile_check(const Findings& f) {
  const Profile& p = f.profile;
  const std::string dir = safe_line(os::path_to_utf8(p.dir), 300);
  Check c{.id = "profile", .title = say("profile", "配置")};
  c.facts["path"] = os::path_to_utf8(p.dir);
  if (!p.exists) {
    c.facts["exists"] = false;
    c.found =
        dir + say(": not created yet; the first launch creates it", "：尚未创建；第一次启动时创建");
    return c;
  }
  c.facts["exists"] = true;
  if (!p.is_directory) {
    c.status = Status::fail;
    c.found = dir + say(": not a directory", "：不是目录");
    c.todo = say("move it out of the way", "请把它移走");
    return c;
  }
  c.facts["bytes"] = p.bytes;
  c.facts["files"] = p.files;
  static const char* const states[] = {"none", "live", "stale", "foreign"};
  c.facts["lock"] = states[static_cast<int>(p.lock.state)];
  if (p.lock.pid) c.facts["lock_pid"] = *p.lock.pid;
  c.found = dir + ", " + size_text(p);
  const std::string holder = holder_text(p.lock);
  const bool endpoint = f.main.kind == Listener::Kind::devtools;
  switch (p.lock.state) {
    case os::ProfileLock::State::none:
      c.found += say(", not in use", "，未被使用");
      break;
    case os::ProfileLock::State::stale:
      c.found += say(", locked by " + holder +
                         ", which no longer runs (a stale lock: the next launch takes it over)",
                     "，被已不在运行的" + holder + "锁定（过期的锁：下次启动会接管）");
      break;
    case os::ProfileLock::State::live:
      if (some_browser_holds_owned(f)) {
        c.found += say(", in use by the browser on the port (" + holder + ")",
                       "，正被端口上的浏览器使用（" + holder + "）");
      } else {
        c.status = endpoint ? Status::warn : Status::fail;
        c.found += say(
            ", in use by " + holder + ", which does not answer on port " + std::to_string(f.port),
            "，正被" + holder + "使用，它不在端口 " + std::to_string(f.port) + " 上应答");
        c.todo = endpoint ? say("watch uses the browser on the port instead",
                                "watch 会改用端口上的浏览器")
                          : say("close that browser: a launch on this profile would hand over "
                                "to it and never answer",
                                "请关闭该浏览器：在此配置上启动的浏览器会交给它，端口不会应答");
      }
      break;
    case os::ProfileLock::State::foreign:
      c.status = endpoint ? Status::warn : Status::fail;
      c.found += say(", locked by " + holder + " on host " + safe_line(p.lock.host, 100),
                     "，被主机 " + safe_line(p.lock.host, 100) + " 上的" + holder + "锁定");
      c.todo = say(
          "if no browser runs there on it, delete " + safe_line(os::path_to_utf8(p.lock.file), 300),
          "如该主机上没有浏览器在用它，请删除 " + safe_line(os::path_to_utf8(p.lock.file), 300));
      break;
  }
  return c;
}

Check default_profile_check(const Findings& f) {
  Check c{.id = "default_profile", .title = say("default profile", "默认配置")};
  std::optional<int> major;
  if (f.main.kind == Listener::Kind::devtools) major = major_version(f.main.browser);
  if (!major && f.exe.version) major = major_version(*f.exe.version);
  const std::string note =
      say("Chrome 136 and later ignore --remote-debugging-port on the default profile: mervik "
          "launches on its own profile, and a debug browser you start yourself needs "
          "--user-data-dir",
          "Chrome 136 及更高版本在默认配置上忽略 --remote-debugging-port：mervik 在自己的配置上"
          "启动，你自行启动的调试浏览器需要 --user-data-dir");
  c.found = major ? say("version " + std::to_string(*major) + "; ",
                        "版本 " + std::to_string(*major) + "；") +
                        note
                  : note;
  if (major) c.facts["major_version"] = *major;
  return c;
}

Check sign_in_check(const Findings& f, svc::BrowserAttachService& service) {
  Check c{.id = "sign_in", .title = say("sign-in ", "登录 ") + f.inv.country};
  const json::array found = sign_in_cookies(*f.cookies, f.inv.marketplace_url, service);
  c.facts["cookies"] = found;
  const std::string site = safe_line(f.inv.marketplace_url, 200);
  if (found.empty()) {
    c.status = Status::warn;
    c.found = say("not signed in to " + site + " in the browser on the port",
                  "端口上的浏览器未登录 " + site);
    const std::string init = next_command(f.inv, Command::init);
    c.todo = say("watch waits for you to sign in; or run `" + init + "` and sign in first",
                 "watch 会等待你登录；也可以先运行 `" + init + "` 并登录");
    return c;
  }
  std::string list;
  for (const json::value& v : found) {
    const json::object& o = v.as_object();
    if (!list.empty()) list += ", ";
    list += std::string(o.at("name").as_string()) + " (" + say("expires ", "过期：") +
            std::string(o.at("expires").as_string()) + ")";
  }
  c.found = say("signed in to " + site + ": ", "已登录 " + site + "：") + list;
  return c;
}

// The cookies live in the browser: with none to ask (doctor launches none), nothing is known.
Check sign_in_unchecked(const Findings& f) {
  Check c{.id = "sign_in", .title = say("sign-in ", "登录 ") + f.inv.country};
  c.status = Status::warn;
  c.facts["cookies"] = nullptr;
  c.found =
      f.main.kind == Listener::Kind::devtools
          ? say("not checked: the browser on the port could not be asked",
                "未检查：无法询问端口上的浏览器")
          : say("not checked: no browser answers on the port", "未检查：端口上没有浏览器应答");
  const std::string init = next_command(f.inv, Command::init);
  c.todo = say("run `" + init + "`, sign in, and run doctor again",
               "请运行 `" + init + "`，登录后再运行 doctor");
  return c;
}

bool is_loopback_name(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

void print(const std::vector<Check>& checks, bool ready, const Invocation& inv, Io& io) {
  if (inv.json) {
    json::object out;
    out["watch_can_run"] = ready;
    out["cdp_url"] = inv.cdp_url;
    json::array list;
    for (const Check& c : checks) {
      json::object o;
      o["check"] = c.id;
      o["status"] = status_word(c.status);
      o["title"] = c.title;
      o["found"] = c.found;
      o["todo"] = c.todo.empty() ? json::value(nullptr) : json::value(c.todo);
      for (const auto& [key, value] : c.facts) o[key] = value;
      list.push_back(std::move(o));
    }
    out["checks"] = std::move(list);
    write_out(io, pretty_json(out));
    return;
  }
  std::string text;
  for (const Check& c : checks) {
    std::string word = status_word(c.status);
    word.resize(5, ' ');
    std::string line = word + c.title + say(": ", "：") + c.found;
    if (!c.todo.empty()) {
      // The found text may be a message that ends a sentence already.
      while (line.ends_with(".")) line.pop_back();
      if (line.ends_with("。")) line.resize(line.size() - std::string_view("。").size());
      line += say(". To do: ", "。处理：") + c.todo;
    }
    text += safe_line(line, 1000) + "\n";
  }
  text += ready ? say("watch can run now.\n", "watch 现在可以运行。\n")
                : say("watch cannot run now: see the fail lines above.\n",
                      "watch 现在无法运行：见上面的 fail 行。\n");
  write_out(io, text);
}

}  // namespace

int run_doctor(const Invocation& inv, Io& io, const svc::ServiceSeams& seams) {
  const Budget budget(inv.timeout_seconds);
  svc::BrowserAttachService service(seams);
  Findings f{.inv = inv};
  f.port = inv.cdp_port;
  f.root = os::is_superuser();

  net::Endpoint endpoint = net::parse_endpoint(net::with_default_scheme(inv.cdp_url));
  const std::string host = endpoint.host == "localhost" ? "127.0.0.1" : endpoint.host;
  const bool loopback = is_loopback_name(endpoint.host);
  f.main = probe(host, f.port, budget);
  if (loopback) f.other = probe(host == "::1" ? "127.0.0.1" : "::1", f.port, budget);

  f.profile = read_profile(service.owned_profile_dir(f.port), budget);
  // A browser runs on the owned profile when its process is the one the profile's lock names
  // (a browser given its port writes no DevToolsActivePort to tell it otherwise).
  const auto on_owned = [&f](const std::optional<std::int64_t>& pid) -> std::optional<bool> {
    if (f.profile.lock.state != os::ProfileLock::State::live) return false;
    if (!pid || !f.profile.lock.pid) return std::nullopt;
    return *pid == *f.profile.lock.pid;
  };
  if (f.main.kind == Listener::Kind::devtools) {
    // The endpoint as the user gave it: a name resolves as the service would resolve it.
    Listener target = f.main;
    if (endpoint.host == "localhost") target.url = inv.cdp_url;
    const Attached a = attach(target, seams, budget, f.main.attach_error);
    f.main.pid = a.pid;
    f.cookies = a.cookies;
    f.main.on_owned_profile = on_owned(a.pid);
  }
  if (f.other && f.other->kind == Listener::Kind::devtools) {
    std::string ignored;
    f.other->pid = attach(*f.other, seams, budget, ignored).pid;
    f.other->on_owned_profile = on_owned(f.other->pid);
  }
  f.exe = find_executable(inv, service, budget);

  std::vector<Check> checks;
  checks.push_back(browser_check(f));
  checks.push_back(root_check(f));
  checks.push_back(main_port_check(f, host));
  if (f.other) checks.push_back(other_port_check(f));
  checks.push_back(profile_check(f));
  checks.push_back(default_profile_check(f));
  if (!inv.country.empty()) {
    checks.push_back(f.cookies ? sign_in_check(f, service) : sign_in_unchecked(f));
  }

  bool ready = true;
  for (const Check& c : checks) ready = ready && c.status != Status::fail;
  print(checks, ready, inv, io);
  return ready ? kExitOk : kExitFailure;
}

}  // namespace mervik::cli
