#include "amazon_rufus/cli/commands.hpp"

#include <boost/json/value.hpp>
#include <sstream>

#include "amazon_rufus/cli/demo.hpp"
#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/cli/progress.hpp"

namespace mervik::cli {
namespace {

namespace svc = amazon_rufus::services;

void run_init(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  service.open_marketplace_for_login({.marketplace_url = inv.marketplace_url,
                                      .cdp_url = inv.cdp_url,
                                      .timeout_seconds = inv.timeout_seconds,
                                      .chrome_path = inv.chrome_path,
                                      .launch_if_needed = inv.launch});
  io.err << "Sign in to " << safe_line(inv.marketplace_url, 300)
         << " in the browser tab that just opened, then run `mervik amazon-rufus watch "
         << inv.country << " <ASIN>` or `capture " << inv.country << " <ASIN>`.\n";
}

void run_state(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  auto state = service.capture_storage_state({.marketplace_url = inv.marketplace_url,
                                              .cdp_url = inv.cdp_url,
                                              .timeout_seconds = inv.timeout_seconds,
                                              .chrome_path = inv.chrome_path,
                                              .launch_if_needed = inv.launch});
  emit_json(state, inv.output_path, io);
}

void run_capture(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  auto record = service.capture_seed_request({.asin = inv.asin,
                                              .country = inv.country,
                                              .page_url = inv.page_url,
                                              .cdp_url = inv.cdp_url,
                                              .timeout_seconds = inv.timeout_seconds,
                                              .new_chrome = inv.new_chrome,
                                              .keep_chrome_open = inv.keep_open,
                                              .chrome_path = inv.chrome_path,
                                              .launch_if_needed = inv.launch,
                                              .on_captured = {}});
  emit_json(record.to_json(), inv.output_path, io);
}

void run_watch(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  WatchProgressPrinter progress(io.err, io.err_is_terminal);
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
       .on_progress = [&](const svc::WatchProgress& p) { progress.update(p); }});
  progress.finish();
  // Both outputs are attempted, so that one failing write does not lose the other.
  std::exception_ptr first_failure;
  try {
    emit_json(result.to_json(), inv.output_path, io);
  } catch (...) {
    first_failure = std::current_exception();
  }
  if (inv.state_out_path) {
    try {
      write_file_atomic(*inv.state_out_path, pretty_json(result.storage_state));
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

void run_clear_profile(svc::BrowserAttachService& service, const Invocation& inv, Io& io) {
  bool removed = service.clear_owned_profile({.cdp_url = inv.cdp_url});
  if (removed) {
    io.err << "Removed the browser profile owned by mervik for port " << inv.cdp_port << ".\n";
  } else {
    io.err << "Nothing to remove: no browser profile owned by mervik for port " << inv.cdp_port
           << ".\n";
  }
}

}  // namespace

void run_command(const Invocation& inv, Io& io, svc::ServiceSeams seams) {
  if (inv.command == Command::demo) {
    run_demo(inv, io, std::move(seams));
    return;
  }
  svc::BrowserAttachService service(std::move(seams));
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
      break;
  }
}

int main_entry(const std::vector<std::string>& args, Io& io, os::StopHook hook) {
  bool verbose = false;
  try {
    ParseResult parsed = parse_command_line(args);
    if (!parsed.invocation) {
      io.out << parsed.out << std::flush;
      // Usage errors quote what was typed: keep them short and printable like any other.
      std::istringstream lines(parsed.err);
      for (std::string line; std::getline(lines, line);) io.err << safe_line(line) << "\n";
      io.err << std::flush;
      return parsed.exit_code;
    }
    const Invocation& inv = *parsed.invocation;
    verbose = inv.verbose;

    os::reset_stop_request();
    os::install_stop_handlers(hook);
    struct Restore {
      ~Restore() { os::remove_stop_handlers(); }
    } restore;

    svc::ServiceSeams seams;
    seams.clock = interruptible_clock(seams.clock);
    try {
      run_command(inv, io, std::move(seams));
    } catch (...) {
      const os::StopRequest stop = os::stop_requested();
      if (stop == os::StopRequest::none) throw;
      // Whatever the interrupted call threw, the user asked to stop.
      io.err << "Interrupted.\n";
      if (verbose) {
        for (const auto& line : describe_failure(std::current_exception(), true)) {
          io.err << "  " << line << "\n";
        }
      }
      io.err << std::flush;
      return os::stop_exit_code(stop);
    }
    return kExitOk;
  } catch (...) {
    auto error = std::current_exception();
    try {
      for (const auto& line : describe_failure(error, verbose)) io.err << line << "\n";
      io.err << std::flush;
    } catch (...) {
    }
    return exit_code_for(error);
  }
}

}  // namespace mervik::cli
