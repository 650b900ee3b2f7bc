#include "amazon_rufus/cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <filesystem>
#include <sstream>

#include "amazon_rufus/cli/countries.hpp"
#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/messages.hpp"
#include "net/endpoint.hpp"
#include "os/environment.hpp"
#include "os/files.hpp"

namespace mervik::cli {
namespace {

namespace fs = std::filesystem;

// Longer option values are refused rather than handed to the browser.
constexpr std::size_t kMaxValueBytes = 8192;
constexpr const char* kDefaultCdpUrl = "http://127.0.0.1:9222";

[[noreturn]] void usage(std::string_view english, std::string_view chinese) {
  throw UsageError(say(english, chinese));
}

std::string quoted(const std::string& value, std::size_t max = 200) {
  return "'" + safe_line(value, max) + "'";
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void check_value(const std::string& name, const std::string& value) {
  if (value.empty()) usage(name + " must not be empty", name + " 不能为空");
  if (value.size() > kMaxValueBytes) {
    const std::string n = std::to_string(kMaxValueBytes);
    usage(name + " is too long (more than " + n + " bytes)", name + " 太长（超过 " + n + " 字节）");
  }
}

// The URL taken apart; a usage error for `name` when it is not one.
net::Endpoint endpoint_of(const std::string& name, const std::string& url) {
  try {
    return net::parse_endpoint(url);
  } catch (const net::EndpointError& e) {
    const std::string v = quoted(url);
    if (e.problem() == net::EndpointProblem::syntax) {
      usage(name + ": not a URL: " + v, name + "：不是 URL：" + v);
    }
    usage(name + ": the port is not a number from 0 to 65535: " + v,
          name + "：端口不是 0 到 65535 之间的数字：" + v);
  }
}

// An http(s) URL with a host, for the pages the browser opens.
std::string checked_web_url(const std::string& name, const std::string& value) {
  check_value(name, value);
  const net::Endpoint endpoint = endpoint_of(name, value);
  const std::string v = quoted(value);
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    usage(name + ": not an http or https URL: " + v, name + "：不是 http 或 https URL：" + v);
  }
  if (endpoint.host.empty()) {
    usage(name + ": the URL names no host: " + v, name + "：URL 中没有主机：" + v);
  }
  return value;
}

std::string known_codes_text() {
  std::string out;
  for (const auto& code : known_country_codes()) {
    if (!out.empty()) out += ", ";
    out += code;
  }
  return out;
}

[[noreturn]] void missing_country() {
  usage("COUNTRY is required; known codes: " + known_codes_text(),
        "缺少 COUNTRY；可用的代码：" + known_codes_text());
}

// What the options write into; checked and turned into an Invocation after parsing.
struct Raw {
  std::string country, asin, marketplace_url, page_url, cdp_url = kDefaultCdpUrl;
  std::string chrome_path, output, state_out, timeout;
  bool launch = false, no_launch = false, new_chrome = false, keep_open = false;
  bool close_browser = false, verbose = false, json = false;
};

struct CommandInfo;
using AddOptions = void (*)(CLI::App&, Raw&, const CommandInfo&);

struct CommandInfo {
  const char* name;
  Command command;
  const char* help_en;
  const char* help_zh;
  int default_timeout;
  bool default_launch;
  AddOptions add;
  const char* examples;  // one command a line, after "mervik amazon-rufus "
  bool captures;         // may end with "no seed request" (exit 4)
};

// --- the options, one adder per group --------------------------------------------------

void add_country(CLI::App& app, Raw& raw) {
  app.add_option("COUNTRY", raw.country,
                 say("Marketplace country code: ", "站点国家代码：") + known_codes_text())
      ->required();
}

void add_cdp_url(CLI::App& app, Raw& raw, std::string_view en, std::string_view zh) {
  const std::string var = kCdpUrlVariable;
  app.add_option("--cdp-url", raw.cdp_url,
                 say(std::string(en) + "; $" + var + " sets the default",
                     std::string(zh) + "；环境变量 " + var + " 可设定默认值"))
      ->type_name("URL")
      ->default_str(kDefaultCdpUrl);
}

void add_chrome_path(CLI::App& app, Raw& raw, std::string_view en, std::string_view zh) {
  const std::string var = kChromePathVariable;
  app.add_option("--chrome-path", raw.chrome_path,
                 say(std::string(en) + "; $" + var + " sets the default",
                     std::string(zh) + "；环境变量 " + var + " 可设定默认值"))
      ->type_name("PATH");
}

void add_timeout(CLI::App& app, Raw& raw, int default_timeout) {
  app.add_option("--timeout", raw.timeout,
                 say("Time limit in seconds (1 to 86400)", "时间上限，单位秒（1 到 86400）"))
      ->type_name("SECONDS")
      ->default_str(std::to_string(default_timeout));
}

void add_browser(CLI::App& app, Raw& raw, const CommandInfo& info) {
  add_cdp_url(app, raw, "DevTools HTTP endpoint of the browser, with its port",
              "浏览器的 DevTools HTTP 端点，须带端口");
  add_chrome_path(app, raw, "Chrome or Edge executable to launch",
                  "要启动的 Chrome 或 Edge 可执行文件");
  add_timeout(app, raw, info.default_timeout);
  const std::string mark = say(" (the default)", "（默认）");
  app.add_flag("--launch", raw.launch,
               say("Launch a debug browser when none answers", "没有浏览器应答时启动调试浏览器") +
                   (info.default_launch ? mark : ""));
  app.add_flag("--no-launch", raw.no_launch,
               say("Only attach to a browser that answers; never launch one",
                   "只连接已应答的浏览器，从不启动") +
                   (info.default_launch ? "" : mark));
}

void add_marketplace(CLI::App& app, Raw& raw) {
  app.add_option("--marketplace-url", raw.marketplace_url,
                 say("Marketplace page to open instead of the country's home page",
                     "要打开的站点页面，代替该国家的首页"))
      ->type_name("URL");
}

void add_product(CLI::App& app, Raw& raw) {
  app.add_option("ASIN", raw.asin,
                 say("The product's ASIN (10 letters or digits)", "商品的 ASIN（10 个字母或数字）"))
      ->required();
  app.add_option("--page-url", raw.page_url,
                 say("Product page to open instead of the country's <home>dp/<ASIN>",
                     "要打开的商品页面，代替该国家的 <首页>dp/<ASIN>"))
      ->type_name("URL");
}

void add_output(CLI::App& app, Raw& raw) {
  app.add_option("-o,--output", raw.output,
                 os::private_files_by_mode()
                     ? say("Write the JSON to FILE (mode 0600) instead of stdout",
                           "把 JSON 写入 FILE（权限 0600），而不是标准输出")
                     : say("Write the JSON to FILE (readable by you only) instead of stdout",
                           "把 JSON 写入 FILE（仅你本人可访问），而不是标准输出"))
      ->type_name("FILE");
}

void add_init(CLI::App& app, Raw& raw, const CommandInfo& info) {
  add_country(app, raw);
  add_browser(app, raw, info);
  add_marketplace(app, raw);
}

void add_state(CLI::App& app, Raw& raw, const CommandInfo& info) {
  add_init(app, raw, info);
  add_output(app, raw);
}

void add_capture(CLI::App& app, Raw& raw, const CommandInfo& info) {
  add_country(app, raw);
  add_product(app, raw);
  add_browser(app, raw, info);
  app.add_flag("--new-chrome", raw.new_chrome,
               say("Always launch a new debug browser", "总是启动新的调试浏览器"));
  app.add_flag("--keep-open", raw.keep_open,
               say("Leave a browser this command launched open", "保留本命令启动的浏览器"));
  add_output(app, raw);
}

void add_watch(CLI::App& app, Raw& raw, const CommandInfo& info) {
  add_country(app, raw);
  add_product(app, raw);
  add_browser(app, raw, info);
  add_marketplace(app, raw);
  app.add_flag("--close-browser", raw.close_browser,
               say("Close a browser this command launched", "关闭本命令启动的浏览器"));
  add_output(app, raw);
  app.add_option("--state-out", raw.state_out,
                 say("Also write the storage state alone to FILE", "另把存储状态单独写入 FILE"))
      ->type_name("FILE");
}

void add_clear_profile(CLI::App& app, Raw& raw, const CommandInfo&) {
  add_cdp_url(app, raw, "DevTools endpoint whose port names the profile",
              "DevTools 端点，其端口决定配置目录");
}

void add_demo(CLI::App& app, Raw& raw, const CommandInfo& info) {
  add_chrome_path(app, raw, "Chromium executable to use", "要使用的 Chromium 可执行文件");
  add_timeout(app, raw, info.default_timeout);
  add_output(app, raw);
}

void add_doctor(CLI::App& app, Raw& raw, const CommandInfo& info) {
  app.add_option("COUNTRY", raw.country,
                 say("Also check the sign-in on this country's marketplace: ",
                     "同时检查该国家站点的登录状态：") +
                     known_codes_text());
  add_cdp_url(app, raw, "DevTools HTTP endpoint of the browser, with its port",
              "浏览器的 DevTools HTTP 端点，须带端口");
  add_chrome_path(app, raw, "Chrome or Edge executable a launch would use",
                  "启动时会使用的 Chrome 或 Edge 可执行文件");
  add_timeout(app, raw, info.default_timeout);
  app.add_option("--marketplace-url", raw.marketplace_url,
                 say("Marketplace page whose sign-in to check instead of the country's home page",
                     "要检查登录状态的站点页面，代替该国家的首页"))
      ->type_name("URL");
  app.add_flag("--json", raw.json,
               say("Print the checks as one JSON object", "以一个 JSON 对象输出各项检查"));
}

const std::array<CommandInfo, 7> kCommands{{
    {"init", Command::init, "Open the marketplace in the debug browser for you to sign in",
     "在调试浏览器中打开站点，供你登录", 30, true, add_init,
     "init US\ninit DE --cdp-url http://127.0.0.1:9333", false},
    {"state", Command::state, "Print the browser's storage state (cookies, local storage)",
     "输出浏览器的存储状态（Cookie、本地存储）", 30, false, add_state, "state US -o state.json",
     false},
    {"capture", Command::capture, "Capture the seed request of a product page",
     "捕获商品页面的种子请求", 30, false, add_capture,
     "capture US B0XXXXXXXX -o seed.json\ncapture UK B0XXXXXXXX --launch --timeout 60", true},
    {"watch", Command::watch, "Wait for your sign-in, then capture the seed request",
     "等待你登录，然后捕获种子请求", 300, true, add_watch,
     "watch US B0XXXXXXXX -o seed.json\nwatch JP B0XXXXXXXX -o seed.json --state-out state.json",
     true},
    {"clear-profile", Command::clear_profile, "Delete the browser profile the tool owns for a port",
     "删除本工具为某端口创建的浏览器配置", 30, false, add_clear_profile,
     "clear-profile\nclear-profile --cdp-url http://127.0.0.1:9333", false},
    {"demo", Command::demo, "Run the whole watch against a bundled offline marketplace",
     "对内置的离线站点完整运行一次 watch", 60, true, add_demo, "demo\ndemo -o out.json", true},
    {"doctor", Command::doctor, "Check what watch needs, launching and changing nothing",
     "检查 watch 所需的一切，不启动也不改动任何东西", 10, false, add_doctor,
     "doctor\ndoctor US --cdp-url http://127.0.0.1:9333 --json", false},
}};

// The end of a command's help: examples, then what its exit codes mean.
std::string help_footer(const CommandInfo& info) {
  std::string out = say("Examples:\n", "示例：\n");
  std::istringstream lines(info.examples);
  for (std::string line; std::getline(lines, line);) out += "  mervik amazon-rufus " + line + "\n";
  if (info.command == Command::doctor) {
    return out +
           say("\nExit codes:\n  0    watch could run now\n  1    it could not (see the fail "
               "lines), or another failure\n  2    bad command line\n  130  interrupted (143 "
               "terminated, 129 hung up)\n",
               "\n退出码：\n  0    watch 现在可以运行\n  1    无法运行（见 fail 行），或其他失败\n"
               "  2    命令行有误\n  130  已中断（143 已终止，129 已挂断）\n");
  }
  out += say("\nExit codes:\n  0    success\n  1    any other failure\n  2    bad command line\n",
             "\n退出码：\n  0    成功\n  1    其他失败\n  2    命令行有误\n");
  out += info.command == Command::clear_profile
             ? say("  3    the profile cannot or must not be removed\n",
                   "  3    配置目录无法或不应删除\n")
             : say("  3    the browser cannot be reached, started or used\n",
                   "  3    无法连接、启动或使用浏览器\n");
  if (info.captures) {
    out +=
        say("  4    no seed request was captured in time\n", "  4    未在限定时间内捕获种子请求\n");
  }
  out += say("  130  interrupted (143 terminated, 129 hung up)\n",
             "  130  已中断（143 已终止，129 已挂断）\n");
  return out;
}

std::string command_names() {
  std::string out;
  for (const auto& c : kCommands) out += std::string(out.empty() ? "" : ", ") + c.name;
  return out;
}

std::string overview_help() {
  std::string out = say("Drives your own Chrome or Edge over the DevTools protocol for Rufus.\n",
                        "通过 DevTools 协议驱动你自己的 Chrome 或 Edge，用于 Rufus。\n");
  out += say("Usage: mervik amazon-rufus COMMAND [OPTIONS]\n       mervik -V, --version\n\n",
             "用法：mervik amazon-rufus COMMAND [OPTIONS]\n      mervik -V, --version\n\n");
  out += say("Commands:\n", "命令：\n");
  for (const auto& c : kCommands) {
    std::string name = c.name;
    name.resize(16, ' ');
    out += "  " + name + say(c.help_en, c.help_zh) + "\n";
  }
  out += say("\nExamples:\n", "\n示例：\n");
  out += "  mervik amazon-rufus init US\n  mervik amazon-rufus watch US B0XXXXXXXX -o seed.json\n";
  out +=
      say("\nRun `mervik amazon-rufus COMMAND --help` for the options and exit codes of a "
          "command.\n",
          "\n运行 `mervik amazon-rufus COMMAND --help` 查看某个命令的选项和退出码。\n");
  out += say(std::string("Environment: ") + kCdpUrlVariable + " and " + kChromePathVariable +
                 " give the defaults of --cdp-url and --chrome-path; the command line wins.\n",
             std::string("环境变量：") + kCdpUrlVariable + " 和 " + kChromePathVariable +
                 " 给出 --cdp-url 和 --chrome-path 的默认值；命令行上的选项优先。\n");
  return out;
}

void use_language(CLI::App& app) {
  app.option_defaults()->group(say("Options", "选项"));
  app.set_help_flag("-h,--help", say("Print this help and exit", "显示本帮助并退出"));
  if (language() != Language::chinese) return;
  auto fmt = app.get_formatter();
  fmt->label("Usage", "用法");
  fmt->label("Positionals", "位置参数");
  fmt->label("OPTIONS", "选项");
  fmt->label("Options", "选项");
  fmt->label("REQUIRED", "必需");
  fmt->label("TEXT", "文本");
  fmt->label("Excludes", "不可与之同用");
}

// --- from the parsed options to an Invocation ------------------------------------------

class Given {
 public:
  explicit Given(CLI::App& app) : app_(app) {}
  bool operator()(const char* name) const {
    const CLI::Option* opt = app_.get_option_no_throw(name);
    return opt != nullptr && opt->count() > 0;
  }

 private:
  CLI::App& app_;
};

int checked_timeout(const std::string& text) {
  const std::string v = quoted(text, 40);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (!all_digits(digits)) {
    usage("--timeout: " + v + " is not a whole number of seconds",
          "--timeout：" + v + " 不是整数秒数");
  }
  const bool negative = digits.size() != text.size();
  const long seconds = digits.size() > 5 ? 0 : std::stol(std::string(digits));
  if (negative || seconds < 1 || seconds > 86400) {
    usage("--timeout: " + v + " is not from 1 to 86400 seconds",
          "--timeout：" + v + " 不在 1 到 86400 秒之间");
  }
  return static_cast<int>(seconds);
}

// A variable's value, when it is set and not empty.
std::optional<std::string> env_value(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env ? env(name) : os::get_env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// --chrome-path, else $MERVIK_CHROME_PATH.
void read_chrome_path(const Given& given, const Raw& raw, const EnvLookup& env, Invocation& inv) {
  if (given("--chrome-path")) {
    check_value("--chrome-path", raw.chrome_path);
    inv.chrome_path = raw.chrome_path;
    inv.chrome_path_source = Source::command_line;
  } else if (auto value = env_value(env, kChromePathVariable)) {
    check_value(kChromePathVariable, *value);
    inv.chrome_path = std::move(*value);
    inv.chrome_path_source = Source::environment;
  }
}

void read_browser_options(const Given& given, const Raw& raw, const CommandInfo& info,
                          const EnvLookup& env, Invocation& inv) {
  if (raw.launch && raw.no_launch) {
    usage("--launch and --no-launch exclude each other", "--launch 和 --no-launch 不能同时使用");
  }
  inv.launch = raw.launch || (info.default_launch && !raw.no_launch);
  if (inv.command != Command::clear_profile) read_chrome_path(given, raw, env, inv);
  inv.new_chrome = raw.new_chrome;
  inv.keep_open = raw.keep_open;
  inv.close_browser = raw.close_browser;
  const bool may_launch = inv.command != Command::clear_profile && inv.command != Command::doctor &&
                          (inv.launch || inv.new_chrome);
  if (given("--cdp-url")) {
    inv.cdp_port = checked_cdp_port(raw.cdp_url, may_launch);
    inv.cdp_url = raw.cdp_url;
    inv.cdp_url_source = Source::command_line;
  } else if (auto value = env_value(env, kCdpUrlVariable)) {
    inv.cdp_port = checked_cdp_port(*value, may_launch, kCdpUrlVariable);
    inv.cdp_url = std::move(*value);
    inv.cdp_url_source = Source::environment;
  }
}

void read_site(const Given& given, const Raw& raw, Invocation& inv) {
  auto site = find_marketplace(raw.country);
  if (!site) {
    const std::string v = quoted(raw.country, 40);
    usage("unknown country code " + v + "; known codes: " + known_codes_text(),
          "未知的国家代码 " + v + "；可用的代码：" + known_codes_text());
  }
  inv.country = site->code;
  inv.marketplace_url = site->home_url;
  if (given("--marketplace-url")) {
    inv.marketplace_url = checked_web_url("--marketplace-url", raw.marketplace_url);
    inv.marketplace_url_given = true;
  }
  if (!given("ASIN")) return;
  if (!is_valid_asin(raw.asin)) {
    const std::string v = quoted(raw.asin, 40);
    usage("ASIN must be 10 ASCII letters or digits: " + v,
          "ASIN 必须是 10 个 ASCII 字母或数字：" + v);
  }
  inv.asin = raw.asin;
  for (char& c : inv.asin) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  inv.page_url = product_page_url(site->home_url, inv.asin);
  if (given("--page-url")) {
    inv.page_url = checked_web_url("--page-url", raw.page_url);
    inv.page_url_given = true;
  }
}

// Where a file is really written: the resolved directory and the name in it (a final
// symbolic link is replaced, not followed).
fs::path written_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
  return (ec ? p.parent_path() : dir) / p.filename();
}

bool same_file(const std::string& a, const std::string& b) {
  if (written_path(a) == written_path(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

void read_outputs(const Given& given, const Raw& raw, Invocation& inv) {
  if (given("--output")) {
    check_value("-o", raw.output);
    inv.output_path = raw.output;
  }
  if (given("--state-out")) {
    check_value("--state-out", raw.state_out);
    inv.state_out_path = raw.state_out;
  }
  if (inv.output_path && inv.state_out_path && same_file(raw.output, raw.state_out)) {
    usage("-o and --state-out must name different files", "-o 和 --state-out 必须是不同的文件");
  }
}

std::string cli11_message(const CLI::Error& e) {
  const std::string what = e.what();
  // CLI11 names the option concerned ("--timeout: 1 required ...", "... convert: --launch = x").
  std::string name = "?";
  if (auto at = what.find("--"); at != std::string::npos) {
    name = what.substr(at, what.find_first_of(" :=", at) - at);
    if (name.size() > 40) name = "?";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    return say(name + " is a switch and takes no value", name + " 是开关，不接受值");
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    return say(name + ": a value is missing, or one was given that it does not take",
               name + "：缺少值，或给了不接受值的选项一个值");
  }
  return say(what, "无法读取命令行：" + what);
}

ParseResult parse_command(const CommandInfo& info, std::vector<std::string> args,
                          const EnvLookup& env) {
  CLI::App app{say(info.help_en, info.help_zh), std::string("mervik amazon-rufus ") + info.name};
  use_language(app);
  app.footer(help_footer(info));
  app.allow_extras();
  Raw raw;
  app.add_flag(
      "--verbose", raw.verbose,
      say("Print the cause of a failure, one line per cause", "打印失败的原因，每个原因一行"));
  info.add(app, raw, info);

  ParseResult result;
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    result.out = app.help();
    return result;
  } catch (const CLI::RequiredError&) {
    if (app.get_option("COUNTRY")->count() == 0) missing_country();
    usage("ASIN is required", "缺少 ASIN");
  } catch (const CLI::Error& e) {
    throw UsageError(cli11_message(e));
  }
  if (auto extra = app.remaining(); !extra.empty()) {
    std::string list;
    for (const auto& a : extra) list += (list.empty() ? "" : " ") + quoted(a, 60);
    if (list.size() > 400) list = safe_line(list, 400);
    usage("unexpected arguments: " + list, "多余的参数：" + list);
  }

  Invocation inv;
  inv.command = info.command;
  inv.verbose = raw.verbose;
  inv.json = raw.json;
  const Given given(app);
  inv.timeout_seconds = given("--timeout") ? checked_timeout(raw.timeout) : info.default_timeout;
  if (info.command != Command::demo) read_browser_options(given, raw, info, env, inv);
  if (info.command == Command::demo) {
    inv.launch = true;
    read_chrome_path(given, raw, env, inv);
  }
  const bool has_site = info.command != Command::clear_profile && info.command != Command::demo &&
                        (info.command != Command::doctor || given("COUNTRY"));
  if (has_site) read_site(given, raw, inv);
  read_outputs(given, raw, inv);
  result.invocation = std::move(inv);
  return result;
}

ParseResult parse_rufus(const std::vector<std::string>& args, const EnvLookup& env) {
  if (args.empty()) {
    usage("a command is required: " + command_names(), "需要一个命令：" + command_names());
  }
  const std::string& word = args.front();
  if (word == "--help" || word == "-h") return {.out = overview_help()};
  for (const auto& info : kCommands) {
    if (word == info.name) return parse_command(info, {args.begin() + 1, args.end()}, env);
  }
  const std::string v = quoted(word, 60);
  usage("unknown command " + v + "; commands: " + command_names(),
        "未知的命令 " + v + "；可用的命令：" + command_names());
}

ParseResult parse_top(const std::vector<std::string>& args, const EnvLookup& env) {
  if (args.empty()) {
    usage("a command is required: amazon-rufus COMMAND, or --version",
          "需要一个命令：amazon-rufus COMMAND，或 --version");
  }
  const std::string& word = args.front();
  if (word == "--help" || word == "-h") return {.out = overview_help()};
  if (word == "--version" || word == "-V" || word == "version") {
    if (args.size() > 1) {
      const std::string v = quoted(args[1], 60);
      usage("unexpected arguments: " + v, "多余的参数：" + v);
    }
    ParseResult r;
    r.invocation = Invocation{.command = Command::version};
    return r;
  }
  if (word == "amazon-rufus") return parse_rufus({args.begin() + 1, args.end()}, env);
  const std::string v = quoted(word, 60);
  usage("unknown command " + v + "; commands: amazon-rufus, version",
        "未知的命令 " + v + "；可用的命令：amazon-rufus、version");
}

}  // namespace

int checked_cdp_port(const std::string& url, bool may_launch, const std::string& name) {
  check_value(name, url);
  const std::string v = quoted(url);
  const std::string needs_port =
      name + " needs a host and a port from 1 to 65535, like http://127.0.0.1:9222: " + v;
  const std::string needs_port_zh =
      name + " 需要主机和 1 到 65535 之间的端口，例如 http://127.0.0.1:9222：" + v;
  net::Endpoint endpoint;
  try {
    endpoint = net::parse_endpoint(net::with_default_scheme(url));
  } catch (const net::EndpointError& e) {
    if (e.problem() == net::EndpointProblem::syntax) {
      usage(name + ": not a URL: " + v, name + "：不是 URL：" + v);
    }
    usage(needs_port, needs_port_zh);
  }
  if (endpoint.scheme == "https") {
    usage(name + ": the DevTools endpoint speaks plain http; write http://, not https://",
          name + "：DevTools 端点只说明文 http；请写 http://，不要写 https://");
  }
  if (endpoint.scheme != "http") {
    usage(name + ": not an http URL: " + v, name + "：不是 http URL：" + v);
  }
  if (endpoint.query || endpoint.fragment) {
    usage(name + ": a DevTools endpoint has no query or fragment: " + v,
          name + "：DevTools 端点不能带查询或片段：" + v);
  }
  const std::string& host = endpoint.host;
  if (all_digits(host)) {
    usage(name + ": a bare number is not a DevTools URL (write http://127.0.0.1:" + host + ")",
          name + "：单独的数字不是 DevTools URL（请写 http://127.0.0.1:" + host + "）");
  }
  // Without a port the service would launch on 9222 but wait on port 80.
  if (host.empty() || !endpoint.port || *endpoint.port == 0) usage(needs_port, needs_port_zh);
  const int port = *endpoint.port;
  // A launched browser listens on 127.0.0.1 only: waiting on another host would time out
  // and leave it running.
  const std::string h = lower_ascii(host);
  if (may_launch && h != "127.0.0.1" && h != "localhost") {
    const std::string p = std::to_string(port);
    usage(name + ": a browser mervik launches listens on 127.0.0.1 only; use http://127.0.0.1:" +
              p + ", or --no-launch to attach to a browser already listening on " + v,
          name + "：mervik 启动的浏览器只监听 127.0.0.1；请用 http://127.0.0.1:" + p +
              "，或用 --no-launch 连接已在 " + v + " 上监听的浏览器");
  }
  return port;
}

ParseResult parse_command_line(const std::vector<std::string>& args, const EnvLookup& env) {
  try {
    return parse_top(args, env);
  } catch (const UsageError& e) {
    ParseResult result;
    result.exit_code = kExitUsage;
    result.err = std::string(e.what()) + "\n" +
                 say("Run with --help for more information.\n", "使用 --help 查看更多信息。\n");
    return result;
  }
}

}  // namespace mervik::cli
