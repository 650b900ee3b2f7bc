#include "amazon_rufus/cli/commands.hpp"

#include <boost/json/value.hpp>
#include <filesystem>
#include <sstream>

#include "amazon_rufus/cli/demo.hpp"
#include "amazon_rufus/cli/doctor.hpp"
#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/hints.hpp"
#include "amazon_rufus/cli/messages.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/cli/progress.hpp"
#include "amazon_rufus/cli/version.hpp"
#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "os/file_tree.hpp"
#include "os/path_text.hpp"

namespace mervik::cli {
namespace {

namespace svc = amazon_rufus::services;

void run_init(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  service.open_marketplace_for_login({.marketplace_url = inv.marketplace_url,
                                      .cdp_url = inv.cdp_url,
                                      .timeout_seconds = inv.timeout_seconds,
                                      .chrome_path = inv.chrome_path,
                                      .launch_if_needed = inv.launch,
                                      .on_notice = notice_printer(io.err, inv.verbose)});
  const std::string url = safe_line(inv.marketplace_url, 300);
  // The next commands carry the options given here, so that they find the same browser.
  const std::string watch = safe_line(next_command(inv, Command::watch), 600);
  const std::string capture = safe_line(next_command(inv, Command::capture), 600);
  io.err << say("Sign in to " + url + " in the browser tab that just opened, then run `" + watch +
                    "` or `" + capture + "`.\n",
                "请在刚打开的浏览器标签页中登录 " + url + "，然后运行 `" + watch + "` 或 `" +
                    capture + "`。\n");
}

void run_state(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  auto state = service.capture_storage_state({.marketplace_url = inv.marketplace_url,
                                              .cdp_url = inv.cdp_url,
                                              .timeout_seconds = inv.timeout_seconds,
                                              .chrome_path = inv.chrome_path,
                                              .launch_if_needed = inv.launch,
                                              .on_notice = notice_printer(io.err, inv.verbose)});
  // Moved, not copied, into the value written: the state may be tens of megabytes.
  emit_json(boost::json::value(std::move(state)), inv.output_path, io);
}

void run_capture(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  // Only the JSON outlives this block: the body may be large, one copy of it at a time.
  boost::json::value json;
  {
    auto record = service.capture_seed_request({.asin = inv.asin,
                                                .country = inv.country,
                                                .page_url = inv.page_url,
                                                .cdp_url = inv.cdp_url,
                                                .timeout_seconds = inv.timeout_seconds,
                                                .new_chrome = inv.new_chrome,
                                                .keep_chrome_open = inv.keep_open,
                                                .chrome_path = inv.chrome_path,
                                                .launch_if_needed = inv.launch,
                                                .on_captured = {},
                                                .on_notice = notice_printer(io.err, inv.verbose)});
    json = record.to_json();
  }
  emit_json(std::move(json), inv.output_path, io);
}

void run_watch(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  WatchProgressPrinter progress(io.err, io.err_is_terminal);
  boost::json::value json;  // as in run_capture
  {
    auto result = service.watch_login_and_capture_seed_request(
        {.asin = inv.asin,
         .country = inv.country,
         .marketplace_url = inv.marketplace_url,
         .page_url = inv.page_url,
         .cdp_url = inv.cdp_url,
         .timeout_seconds = inv.timeout_seconds,
         .chrome_path = inv.chrome_path,
         .launch_if_needed = inv.launch,
         .close_browser = inv.close_browser,
         .on_progress = [&](const svc::WatchProgress& p) { progress.update(p); },
         // A line redrawn in place is ended before a notice line.
         .on_notice =
             [&](const svc::Notice& n) {
               progress.finish();
               notice_printer(io.err, inv.verbose)(n);
             }});
    progress.finish();
    json = result.to_json();
  }
  // Both outputs are attempted, so that one failing write does not lose the other.
  std::vector<Output> outputs;
  outputs.push_back({inv.output_path, pretty_json(json)});
  if (inv.state_out_path)
    outputs.push_back({inv.state_out_path, pretty_json(json.at("storage_state"))});
  deliver(outputs, io);
}

// The refusal of a profile in use, naming the process that holds it.
std::string in_use_line(const svc::ProfileInUseError::Holder& holder, const std::string& dir) {
  // The holder's name and host come from the lock and the system: shown as plain text.
  const std::string program = safe_line(holder.program, 60);
  const std::string host = safe_line(holder.host, 100);
  std::string who = say("a running process", "一个正在运行的进程");
  if (holder.pid) {
    who = say("process ", "进程 ") + std::to_string(*holder.pid);
    if (!program.empty()) who += say(" (" + program + ")", "（" + program + "）");
  }
  if (!host.empty()) {
    const std::string lock = safe_line(os::path_to_utf8(holder.lock_file), 300);
    return say("The browser profile " + dir + " is locked by " + who + " on host " + host +
                   "; if no browser uses it there any more, delete " + lock +
                   " and run clear-profile again.",
               "浏览器配置 " + dir + " 被主机 " + host + " 上的" + who +
                   "锁定；如该主机上已没有浏览器在用它，请删除 " + lock +
                   "，再运行 clear-profile。");
  }
  return say(
      "The browser profile " + dir + " is in use by " + who +
          ": close that browser first, then run clear-profile again.",
      "浏览器配置 " + dir + " 正被" + who + "使用：请先关闭该浏览器，再运行 clear-profile。");
}

void run_clear_profile(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  const std::string port = std::to_string(inv.cdp_port);
  // A browser still running on the profile would write its files back.
  if (service._is_cdp_available("http://127.0.0.1:" + port)) {
    throw amazon_rufus::domain::ChromeCdpUnavailableError(
        say("A browser answers on port " + port +
                ", probably on this profile: close it first, then run clear-profile again.",
            "端口 " + port +
                " 上有浏览器在应答，可能正在使用这个配置：请先关闭它，再运行 clear-profile。"));
  }
  std::filesystem::path profile = service.owned_profile_dir(inv.cdp_port);
  try {
    profile = os::resolve_path(profile);  // the path the removal works on
  } catch (const std::filesystem::filesystem_error&) {
  }
  const std::string dir = safe_line(os::path_to_utf8(profile), 300);
  bool removed = false;
  try {
    removed = service.clear_owned_profile({.cdp_url = inv.cdp_url});
  } catch (const svc::ProfileInUseError& e) {
    throw amazon_rufus::domain::ChromeCdpUnavailableError(in_use_line(e.holder(), dir));
  }
  if (removed) {
    io.err << say(
        "Removed the browser profile owned by mervik for port " + port + ": " + dir + "\n",
        "已删除 mervik 为端口 " + port + " 创建的浏览器配置：" + dir + "\n");
  } else {
    io.err << say("Nothing to remove: no browser profile owned by mervik for port " + port + ".\n",
                  "无需删除：没有 mervik 为端口 " + port + " 创建的浏览器配置。\n");
  }
}

// The owned profile's directories could not be created (a file named ~/.mervik, ...): one
// line that names the path, and the browser counts as unavailable.
[[noreturn]] void profile_failure(const std::filesystem::filesystem_error& e,
                                  const std::filesystem::path& profile) {
  const std::string dir = safe_line(profile.string(), 300);
  const std::string at =
      safe_line(e.path1().string(), 300) + say(": ", "：") + error_reason(e.code());
  throw amazon_rufus::domain::ChromeCdpUnavailableError(
      say("Cannot create the browser profile directory " + dir + ": " + at,
          "无法创建浏览器配置目录 " + dir + "：" + at),
      std::current_exception());
}

bool is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto r = root.begin();
  for (auto p = path.begin(); p != path.end(); ++p, ++r) {
    if (r == root.end()) return true;
    if (*p != *r) return false;
  }
  return true;
}

void run_service_command(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  switch (inv.command) {
    case Command::init:
      run_init(service, inv, io);
      break;
    case Command::state:
      run_state(service, inv, io);
      break;
    case Command::capture:
      run_capture(service, inv, io);
      break;
    case Command::watch:
      run_watch(service, inv, io);
      break;
    case Command::clear_profile:
      run_clear_profile(service, inv, io);
      break;
    case Command::demo:
    case Command::doctor:
    case Command::version:
      break;
  }
}

}  // namespace

void run_command(const Invocation& inv, Io& io, svc::ServiceSeams seams, FailureFacts* facts) {
  if (inv.command == Command::demo) {
    run_demo(inv, io, std::move(seams));
    return;
  }
  svc::BrowserAttachService service(std::move(seams));
  try {
    try {
      run_service_command(service, inv, io);
    } catch (const std::filesystem::filesystem_error& e) {
      const auto profile = service.owned_profile_dir(inv.cdp_port);
      if (!e.path1().empty() && is_under(profile, e.path1())) profile_failure(e, profile);
      throw;
    }
  } catch (...) {
    // The user who asked to stop gets no hint, and no time is spent on one.
    if (facts && os::stop_requested() == os::StopRequest::none) {
      *facts = gather_failure_facts(std::current_exception(), inv, service);
    }
    throw;
  }
}

namespace {

void print_lines(std::ostream& err, const std::string& text) {
  // Usage errors quote what was typed: keep them short and printable like any other.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) err << safe_line(line) << "\n";
  err << std::flush;
}

// Every output the command writes can be written: found out before the browser work.
void check_outputs(const Invocation& inv, Io& io) {
  if (inv.output_path) check_output("-o", *inv.output_path);
  if (inv.state_out_path) check_output("--state-out", *inv.state_out_path);
  const bool prints = inv.command == Command::state || inv.command == Command::capture ||
                      inv.command == Command::watch || inv.command == Command::demo ||
                      inv.command == Command::doctor;
  if (prints && !inv.output_path) check_stdout(io);
}

int run_parsed(const Invocation& inv, Io& io, os::StopHook hook, FailureFacts& facts) {
  if (inv.command == Command::version) {
    write_out(io, version_text());
    return kExitOk;
  }
  check_outputs(inv, io);

  os::reset_stop_request();
  os::install_stop_handlers(hook);
  struct Restore {
    ~Restore() { os::remove_stop_handlers(); }
  } restore;

  svc::ServiceSeams seams;
  seams.clock = interruptible_clock(seams.clock);
  int code = kExitOk;
  try {
    if (inv.command == Command::doctor) {
      code = run_doctor(inv, io, seams);
    } else {
      run_command(inv, io, std::move(seams), &facts);
    }
  } catch (...) {
    const os::StopRequest stop = os::stop_requested();
    if (stop == os::StopRequest::none) throw;
    // Whatever the interrupted call threw, the user asked to stop.
    io.err << stop_message(stop) << "\n";
    if (inv.verbose) {
      for (const auto& line : describe_failure(std::current_exception(), true)) {
        io.err << "  " << line << "\n";
      }
    }
    io.err << std::flush;
    return os::stop_exit_code(stop);
  }
  return code;
}

int run_all(const std::vector<std::string>& args, Io& io, os::StopHook hook) {
  std::optional<Invocation> inv;
  FailureFacts facts;
  try {
    ParseResult parsed = parse_command_line(args);
    if (!parsed.invocation) {
      if (!parsed.out.empty()) write_out(io, parsed.out);
      print_lines(io.err, parsed.err);
      return parsed.exit_code;
    }
    inv = std::move(parsed.invocation);
    return run_parsed(*inv, io, hook, facts);
  } catch (...) {
    auto error = std::current_exception();
    try {
      // The failure's own lines first and unchanged; then what to do about it.
      for (const auto& line : describe_failure(error, inv && inv->verbose)) io.err << line << "\n";
      if (inv) {
        if (std::string hint = hint_for(error, *inv, facts); !hint.empty()) {
          io.err << hint << "\n";
        }
      }
      io.err << std::flush;
    } catch (...) {
    }
    return exit_code_for(error);
  }
}

}  // namespace

int main_entry(const std::vector<std::string>& args, Io& io, os::StopHook hook) {
  set_language(language_from_environment());
  int code = run_all(args, io, hook);
  if (io.close_out) {
    if (auto ec = io.close_out(); ec && code == kExitOk) {
      io.err << safe_line(say("cannot write to standard output: ", "无法写入标准输出：") +
                          error_reason(ec))
             << "\n"
             << std::flush;
      code = kExitFailure;
    }
  }
  return code;
}

}  // namespace mervik::cli
