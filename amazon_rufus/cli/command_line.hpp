#pragma once

// `mervik amazon-rufus <command> ...`: the command line, parsed and checked into one
// Invocation before anything touches a browser.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mervik::cli {

enum class Command { init, state, capture, watch, clear_profile, demo, doctor, version };

// The environment variables that give the defaults of --cdp-url and --chrome-path.
inline constexpr const char* kCdpUrlVariable = "MERVIK_CDP_URL";
inline constexpr const char* kChromePathVariable = "MERVIK_CHROME_PATH";

// Where an option's value came from.
enum class Source { default_value, environment, command_line };

struct Invocation {
  Command command = Command::init;
  std::string country;          // the normalized code ("US"); empty for clear-profile, demo
                                // and a doctor without one
  std::string asin;             // upper case; capture and watch
  std::string marketplace_url;  // the country's home page, or --marketplace-url
  std::string page_url;         // the product page, or --page-url
  std::string cdp_url = "http://127.0.0.1:9222";
  int cdp_port = 9222;  // read from cdp_url
  std::optional<std::string> chrome_path;
  int timeout_seconds = 30;
  bool launch = false;
  bool new_chrome = false;
  bool keep_open = false;
  bool close_browser = false;
  std::optional<std::string> output_path;
  std::optional<std::string> state_out_path;
  bool verbose = false;
  Source cdp_url_source = Source::default_value;
  Source chrome_path_source = Source::default_value;
  bool marketplace_url_given = false;
  bool page_url_given = false;
  bool json = false;  // doctor: one JSON object instead of lines
};

struct ParseResult {
  std::optional<Invocation> invocation;  // absent: print the texts below and exit
  int exit_code = 0;                     // 0 for --help, 2 for a usage error
  std::string out;                       // help text
  std::string err;                       // the usage error
};

// An environment variable by name; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// `args` are the arguments after the program name; defaults come from `env` (the process's
// environment when empty). An empty variable counts as unset.
ParseResult parse_command_line(const std::vector<std::string>& args, const EnvLookup& env = {});

// The tool's checks of a --cdp-url: an http URL with a host and an explicit port from 1 to
// 65535 (leading zeros read as decimal, like everywhere else), no query or fragment, and,
// when `may_launch`, a host that a browser the tool launches listens on. Returns the port;
// throws UsageError naming `name` (the option or the variable) and saying what to write instead.
int checked_cdp_port(const std::string& url, bool may_launch,
                     const std::string& name = "--cdp-url");

}  // namespace mervik::cli
