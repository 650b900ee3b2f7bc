#include "amazon_rufus/cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "amazon_rufus/cli/countries.hpp"
#include "amazon_rufus/cli/errors.hpp"
#include "net/endpoint.hpp"

namespace mervik::cli {
namespace {

// Longer option values are refused rather than handed to the browser.
constexpr std::size_t kMaxValueBytes = 8192;

struct Usage {
  std::string message;
};

// An http(s) URL with a host; `why` says what is wrong.
std::optional<net::Endpoint> web_endpoint(const std::string& text, std::string& why) {
  net::Endpoint endpoint;
  try {
    endpoint = net::parse_endpoint(text);
  } catch (const net::EndpointError& e) {
    why = e.problem() == net::EndpointProblem::syntax ? "not a URL"
                                                      : "the port is not a number from 0 to 65535";
    return std::nullopt;
  }
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    why = "not an http or https URL";
    return std::nullopt;
  }
  if (endpoint.host.empty()) {
    why = "the URL names no host";
    return std::nullopt;
  }
  return endpoint;
}

void check_value(const std::string& name, const std::string& value) {
  if (value.empty()) throw Usage{name + " must not be empty"};
  if (value.size() > kMaxValueBytes) {
    throw Usage{name + " is too long (more than " + std::to_string(kMaxValueBytes) + " bytes)"};
  }
}

std::string checked_web_url(const std::string& name, const std::string& value) {
  check_value(name, value);
  std::string why;
  if (!web_endpoint(value, why)) throw Usage{name + ": " + why + ": " + safe_line(value, 200)};
  return value;
}

void check_output_path(const std::string& name, const std::string& value) {
  check_value(name, value);
  std::filesystem::path p(value);
  if (!p.has_filename()) throw Usage{name + " names a directory: " + safe_line(value, 200)};
  std::filesystem::path dir = p.parent_path().empty() ? "." : p.parent_path();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    throw Usage{name + ": no such directory: " + safe_line(dir.string(), 200)};
  }
}

std::string known_codes_text() {
  std::string out;
  for (const auto& code : known_country_codes()) {
    if (!out.empty()) out += ", ";
    out += code;
  }
  return out;
}

struct Raw {
  std::string country, asin, marketplace_url, page_url, cdp_url = "http://127.0.0.1:9222";
  std::string chrome_path, output, state_out;
  int timeout = 0;
  bool launch = false, new_chrome = false, keep_open = false, close_browser = false;
  bool verbose = false;
};

struct Sub {
  CLI::App* app;
  Command command;
  int default_timeout;
  bool default_launch;
};

}  // namespace

std::optional<int> cdp_url_port(const std::string& url, std::string* why) {
  std::string reason;
  const auto endpoint = web_endpoint(net::with_default_scheme(url), reason);
  if (!endpoint) {
    if (why) *why = reason;
    return std::nullopt;
  }
  // A bare number ("9333") would be read as a host on the default port, and clear-profile
  // would then act on another port's profile: refuse it.
  const std::string& host = endpoint->host;
  if (std::all_of(host.begin(), host.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (why) *why = "a bare number is not a DevTools URL (write http://127.0.0.1:" + host + ")";
    return std::nullopt;
  }
  if (endpoint->port_text && endpoint->port_text->size() > 5) {
    if (why) *why = "the port is not a number from 0 to 65535";
    return std::nullopt;
  }
  return endpoint->port_or(0) == 0 ? 9222 : endpoint->port_or(0);
}

ParseResult parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{"Drives your own Chrome or Edge over the DevTools protocol for Rufus.", "mervik"};
  app.require_subcommand(1);
  CLI::App* rufus = app.add_subcommand(
      "amazon-rufus", "Sign in to the Amazon marketplace and capture the Rufus seed request.");
  rufus->require_subcommand(1);

  Raw raw;
  std::vector<Sub> subs;
  auto add = [&](const char* name, const char* help, Command command, int timeout, bool launch) {
    CLI::App* sub = rufus->add_subcommand(name, help);
    subs.push_back({sub, command, timeout, launch});
    sub->add_flag("--verbose", raw.verbose, "Print the cause of a failure, one line per cause");
    return sub;
  };
  auto add_country = [&](CLI::App* sub) {
    sub->add_option("COUNTRY", raw.country, "Marketplace country code: " + known_codes_text())
        ->required();
  };
  auto add_browser = [&](CLI::App* sub, int timeout, bool launch) {
    sub->add_option("--cdp-url", raw.cdp_url, "DevTools HTTP endpoint of the browser")
        ->default_str("http://127.0.0.1:9222");
    sub->add_option("--chrome-path", raw.chrome_path, "Chrome or Edge executable to launch");
    sub->add_option("--timeout", raw.timeout, "Time limit in seconds (1 to 86400)")
        ->check(CLI::Range(1, 86400))
        ->default_str(std::to_string(timeout));
    sub->add_flag("--launch,!--no-launch", raw.launch,
                  std::string("Launch a debug browser when none answers (default: ") +
                      (launch ? "launch" : "no launch") + ")");
  };
  auto add_marketplace = [&](CLI::App* sub) {
    sub->add_option("--marketplace-url", raw.marketplace_url,
                    "Marketplace page to open instead of the country's home page");
  };
  auto add_product = [&](CLI::App* sub) {
    sub->add_option("ASIN", raw.asin, "The product's ASIN (10 letters or digits)")->required();
    sub->add_option("--page-url", raw.page_url,
                    "Product page to open instead of the country's <home>dp/<ASIN>");
  };
  auto add_output = [&](CLI::App* sub) {
    sub->add_option("-o,--output", raw.output,
                    "Write the JSON to FILE (mode 0600) instead of stdout");
  };

  CLI::App* init = add("init", "Open the marketplace in the debug browser for you to sign in",
                       Command::init, 30, true);
  add_country(init);
  add_browser(init, 30, true);
  add_marketplace(init);

  CLI::App* state = add("state", "Print the browser's storage state (cookies, local storage)",
                        Command::state, 30, false);
  add_country(state);
  add_browser(state, 30, false);
  add_marketplace(state);
  add_output(state);

  CLI::App* capture =
      add("capture", "Capture the seed request of a product page", Command::capture, 30, false);
  add_country(capture);
  add_product(capture);
  add_browser(capture, 30, false);
  capture->add_flag("--new-chrome", raw.new_chrome, "Always launch a new debug browser");
  capture->add_flag("--keep-open", raw.keep_open, "Leave a browser this command launched open");
  add_output(capture);

  CLI::App* watch = add("watch", "Wait for your sign-in, then capture the seed request",
                        Command::watch, 300, true);
  add_country(watch);
  add_product(watch);
  add_browser(watch, 300, true);
  add_marketplace(watch);
  watch->add_flag("--close-browser", raw.close_browser, "Close a browser this command launched");
  add_output(watch);
  watch->add_option("--state-out", raw.state_out, "Also write the storage state alone to FILE");

  CLI::App* clear = add("clear-profile", "Delete the browser profile the tool owns for a port",
                        Command::clear_profile, 30, false);
  clear->add_option("--cdp-url", raw.cdp_url, "DevTools endpoint whose port names the profile")
      ->default_str("http://127.0.0.1:9222");

  CLI::App* demo = add("demo", "Run the whole watch against a bundled offline marketplace",
                       Command::demo, 60, true);
  demo->add_option("--chrome-path", raw.chrome_path, "Chromium executable to use");
  demo->add_option("--timeout", raw.timeout, "Time limit in seconds (1 to 86400)")
      ->check(CLI::Range(1, 86400))
      ->default_str("60");
  add_output(demo);

  // Per-command defaults (timeout, launch) are applied after parsing, from the command
  // actually chosen, unless the option was given.
  ParseResult result;
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    result.out = out.str();
    result.err = err.str();
    result.exit_code = code == 0 ? kExitOk : kExitUsage;
    return result;
  }

  const Sub* chosen = nullptr;
  for (const auto& s : subs) {
    if (s.app->parsed()) chosen = &s;
  }
  if (chosen == nullptr) {  // unreachable with require_subcommand, kept for safety
    result.exit_code = kExitUsage;
    result.err = "a command is required; run with --help\n";
    return result;
  }

  try {
    Invocation inv;
    inv.command = chosen->command;
    inv.verbose = raw.verbose;
    CLI::App* sub = chosen->app;
    auto given = [&](const char* name) {
      return sub->get_option_no_throw(name) != nullptr &&
             sub->get_option_no_throw(name)->count() > 0;
    };

    inv.timeout_seconds = given("--timeout") ? raw.timeout : chosen->default_timeout;
    bool launch_given = given("--launch");  // "--no-launch" shares the option
    inv.launch = launch_given ? raw.launch : chosen->default_launch;

    if (given("--cdp-url")) {
      check_value("--cdp-url", raw.cdp_url);
      std::string why;
      auto port = cdp_url_port(raw.cdp_url, &why);
      if (!port) throw Usage{"--cdp-url: " + why + ": " + safe_line(raw.cdp_url, 200)};
      inv.cdp_url = raw.cdp_url;
      inv.cdp_port = *port;
    }
    if (given("--chrome-path")) {
      check_value("--chrome-path", raw.chrome_path);
      inv.chrome_path = raw.chrome_path;
    }

    std::optional<Marketplace> site;
    if (given("COUNTRY")) {
      site = find_marketplace(raw.country);
      if (!site) {
        throw Usage{"unknown country code '" + safe_line(raw.country, 40) +
                    "'; known codes: " + known_codes_text()};
      }
      inv.country = site->code;
      inv.marketplace_url = site->home_url;
    }
    if (given("--marketplace-url")) {
      inv.marketplace_url = checked_web_url("--marketplace-url", raw.marketplace_url);
    }
    if (given("ASIN")) {
      if (!is_valid_asin(raw.asin)) {
        throw Usage{"ASIN must be 10 ASCII letters or digits: '" + safe_line(raw.asin, 40) + "'"};
      }
      inv.asin = raw.asin;
      for (char& c : inv.asin) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      inv.page_url = product_page_url(site->home_url, inv.asin);
    }
    if (given("--page-url")) inv.page_url = checked_web_url("--page-url", raw.page_url);

    inv.new_chrome = raw.new_chrome;
    inv.keep_open = raw.keep_open;
    inv.close_browser = raw.close_browser;
    if (given("--output")) {
      check_output_path("-o", raw.output);
      inv.output_path = raw.output;
    }
    if (given("--state-out")) {
      check_output_path("--state-out", raw.state_out);
      inv.state_out_path = raw.state_out;
    }
    if (inv.output_path && inv.state_out_path && *inv.output_path == *inv.state_out_path) {
      throw Usage{"-o and --state-out must name different files"};
    }
    result.invocation = std::move(inv);
  } catch (const Usage& u) {
    result.exit_code = kExitUsage;
    result.err = u.message + "\nRun with --help for more information.\n";
  }
  return result;
}

}  // namespace mervik::cli
