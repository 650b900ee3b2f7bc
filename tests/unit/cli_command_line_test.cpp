#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "amazon_rufus/cli/command_line.hpp"

namespace {

using mervik::cli::Command;
using mervik::cli::parse_command_line;

std::vector<std::string> words(std::initializer_list<const char*> list) {
  std::vector<std::string> out = {"amazon-rufus"};
  for (const char* w : list) out.emplace_back(w);
  return out;
}

mervik::cli::Invocation parse_ok(const std::vector<std::string>& args) {
  auto r = parse_command_line(args);
  EXPECT_TRUE(r.invocation) << r.err;
  return r.invocation.value_or(mervik::cli::Invocation{});
}

TEST(CliCommandLine, EachCommandHasItsDefaults) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    int timeout;
    bool launch;
  };
  const std::vector<Case> cases = {
      {words({"init", "us"}), Command::init, 30, true},
      {words({"state", "US"}), Command::state, 30, false},
      {words({"capture", "de", "b0abcdef12"}), Command::capture, 30, false},
      {words({"watch", "JP", "B0ABCDEF12"}), Command::watch, 300, true},
      {words({"clear-profile"}), Command::clear_profile, 30, false},
      {words({"demo"}), Command::demo, 60, true},
  };
  for (const auto& c : cases) {
    auto inv = parse_ok(c.args);
    EXPECT_EQ(inv.command, c.command) << c.args[1];
    EXPECT_EQ(inv.timeout_seconds, c.timeout) << c.args[1];
    EXPECT_EQ(inv.launch, c.launch) << c.args[1];
    EXPECT_EQ(inv.cdp_url, "http://127.0.0.1:9222");
    EXPECT_EQ(inv.cdp_port, 9222);
    EXPECT_FALSE(inv.chrome_path);
    EXPECT_FALSE(inv.output_path);
  }
}

TEST(CliCommandLine, CountryAndAsinBecomeUrlsAndNormalizedValues) {
  auto inv = parse_ok(words({"capture", " de ", "b0abcdef12"}));
  EXPECT_EQ(inv.country, "DE");
  EXPECT_EQ(inv.asin, "B0ABCDEF12");
  EXPECT_EQ(inv.marketplace_url, "https://www.amazon.de/");
  EXPECT_EQ(inv.page_url, "https://www.amazon.de/dp/B0ABCDEF12");

  inv = parse_ok(words({"watch", "us", "B0ABCDEF12", "--marketplace-url", "http://127.0.0.1:5/",
                        "--page-url", "http://127.0.0.1:5/dp/X?a=1"}));
  EXPECT_EQ(inv.marketplace_url, "http://127.0.0.1:5/");
  EXPECT_EQ(inv.page_url, "http://127.0.0.1:5/dp/X?a=1");
  EXPECT_EQ(inv.country, "US");
}

TEST(CliCommandLine, OptionsOverrideTheDefaults) {
  namespace fs = std::filesystem;
  std::string out = (fs::temp_directory_path() / "mervik-cli-out.json").string();
  std::string state = (fs::temp_directory_path() / "mervik-cli-state.json").string();

  auto inv = parse_ok(words({"capture", "US", "B0ABCDEF12", "--cdp-url", "127.0.0.1:9333",
                             "--timeout", "5", "--launch", "--new-chrome", "--keep-open",
                             "--chrome-path", "~/chrome", "-o", out.c_str(), "--verbose"}));
  EXPECT_EQ(inv.cdp_url, "127.0.0.1:9333");  // passed on as typed
  EXPECT_EQ(inv.cdp_port, 9333);
  EXPECT_EQ(inv.timeout_seconds, 5);
  EXPECT_TRUE(inv.launch);
  EXPECT_TRUE(inv.new_chrome);
  EXPECT_TRUE(inv.keep_open);
  EXPECT_EQ(inv.chrome_path, "~/chrome");
  EXPECT_EQ(inv.output_path, out);
  EXPECT_TRUE(inv.verbose);

  inv = parse_ok(words({"watch", "US", "B0ABCDEF12", "--no-launch", "--close-browser",
                        "--state-out", state.c_str(), "--output", out.c_str()}));
  EXPECT_FALSE(inv.launch);
  EXPECT_TRUE(inv.close_browser);
  EXPECT_EQ(inv.state_out_path, state);

  // Leading zeros read as decimal, as the service and the HTTP client read them.
  for (const char* url : {"http://localhost:09440/", "http://127.0.0.1:009440"}) {
    EXPECT_EQ(parse_ok(words({"clear-profile", "--cdp-url", url})).cdp_port, 9440) << url;
  }
  // Any host when nothing is launched.
  inv = parse_ok(words({"init", "US", "--no-launch", "--cdp-url", "http://[::1]:443"}));
  EXPECT_EQ(inv.cdp_port, 443);
  EXPECT_FALSE(inv.launch);
  inv = parse_ok(words({"capture", "US", "B0ABCDEF12", "--cdp-url", "http://10.0.0.2:9222/"}));
  EXPECT_EQ(inv.cdp_port, 9222);
}

TEST(CliCommandLine, BadInputIsAUsageError) {
  const std::string huge(1 << 20, 'a');
  const std::string huge_url = "http://127.0.0.1:9222/" + huge;
  struct Case {
    std::vector<std::string> args;
    std::string says;  // part of the message
  };
  const std::vector<Case> cases = {
      {words({"init", "XX"}), "known codes: US, CA"},
      {words({"init", "\xff\xfe"}), "unknown country code"},
      {words({"init", ""}), "unknown country code"},
      {words({"init", huge.c_str()}), "unknown country code"},
      {words({"init"}), "COUNTRY"},
      {words({"capture", "US", "B0ABCDEF1"}), "ASIN"},
      {words({"capture", "US", "B0ABCDEF12\xc3\xa9"}), "ASIN"},
      {words({"watch", "US"}), "ASIN"},
      {words({"init", "US", "--cdp-url", "http://127.0.0.1:70000"}), "port"},
      {words({"init", "US", "--cdp-url", "http://127.0.0.1:-1"}), "port"},
      {words({"init", "US", "--cdp-url", "http://127.0.0.1:99999999999999999999"}), "port"},
      {words({"init", "US", "--cdp-url", "not a url"}), "--cdp-url"},
      {words({"init", "US", "--cdp-url", "ftp://127.0.0.1:21"}), "http"},
      // A launch would listen on 9222 while the wait asks port 80 or 0.
      {words({"init", "US", "--cdp-url", "http://127.0.0.1"}), "like http://127.0.0.1:9222"},
      {words({"init", "US", "--cdp-url", "http://127.0.0.1:/"}), "port from 1 to 65535"},
      {words({"clear-profile", "--cdp-url", "http://127.0.0.1:0"}), "port from 1 to 65535"},
      {words({"clear-profile", "--cdp-url", "http://127.0.0.1:000"}), "port from 1 to 65535"},
      {words({"state", "US", "--cdp-url", "https://127.0.0.1:9222"}), "plain http"},
      {words({"state", "US", "--cdp-url", "http://127.0.0.1:9222/?x=1"}), "query or fragment"},
      {words({"state", "US", "--cdp-url", "http://127.0.0.1:9222#top"}), "query or fragment"},
      // The launched browser listens on 127.0.0.1 only.
      {words({"init", "US", "--cdp-url", "http://[::1]:9222"}), "--no-launch"},
      {words({"watch", "US", "B0ABCDEF12", "--cdp-url", "http://10.0.0.2:9222"}), "127.0.0.1 only"},
      {words({"capture", "US", "B0ABCDEF12", "--new-chrome", "--cdp-url", "http://[::1]:9222"}),
       "127.0.0.1 only"},
      {words({"state", "US", "--launch", "--cdp-url", "http://host.example:9222"}), "--no-launch"},
      {words({"init", "US", "--cdp-url", ""}), "empty"},
      {words({"init", "US", "--cdp-url", "http://127.0.0.1:9222/\xff"}), "--cdp-url"},
      {words({"clear-profile", "--cdp-url", "9333"}), "bare number"},
      {words({"init", "US", "--cdp-url", huge_url.c_str()}), "too long"},
      {words({"init", "US", "--timeout", "-1"}), "--timeout"},
      {words({"init", "US", "--timeout", "0"}), "--timeout"},
      {words({"init", "US", "--timeout", "abc"}), "'abc' is not a whole number"},
      {words({"init", "US", "--timeout", "1.5"}), "'1.5' is not a whole number"},
      {words({"init", "US", "--timeout", "86401"}), "not from 1 to 86400"},
      {words({"init", "US", "--launch", "--no-launch"}), "exclude each other"},
      {words({"init", "US", "--launch=maybe"}), "--launch is a switch and takes no value"},
      {words({"init", "US", "--timeout"}), "--timeout: a value is missing"},
      {words({"state", "US", "zeta", "--bogus", "alpha"}),
       "unexpected arguments: 'zeta' '--bogus' 'alpha'"},
      {words({"init", "US", "--timeout", "99999999999999"}), "--timeout"},
      {words({"init", "US", "--chrome-path", ""}), "empty"},
      {words({"init", "US", "--marketplace-url", "javascript:alert(1)"}), "http"},
      {words({"capture", "US", "B0ABCDEF12", "--page-url", "file:///etc/passwd"}), "http"},
      {words(
           {"watch", "US", "B0ABCDEF12", "-o", "/tmp/same.json", "--state-out", "/tmp/same.json"}),
       "different"},
      // One file under two spellings.
      {words({"watch", "US", "B0ABCDEF12", "-o", "w.json", "--state-out", "./w.json"}),
       "different"},
      {words({"watch", "US", "B0ABCDEF12", "-o", "/tmp/../tmp/w.json", "--state-out",
              "/tmp//w.json"}),
       "different"},
      {words({"state", "US", "--close-browser"}), "--close-browser"},
      {words({"frobnicate"}),
       "unknown command 'frobnicate'; commands: init, state, capture, watch"},
      {{"other-tool"}, "unknown command 'other-tool'; commands: amazon-rufus, version"},
      {{"version", "now"}, "unexpected arguments: 'now'"},
      {words({}), "a command is required: init, state"},
      {{}, "required"},
  };
  for (const auto& c : cases) {
    auto r = parse_command_line(c.args);
    std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    for (std::size_t i = 2; i < c.args.size() && i < 6; ++i) label += " " + c.args[i].substr(0, 40);
    EXPECT_FALSE(r.invocation) << label;
    EXPECT_EQ(r.exit_code, 2) << label;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << label << "\n" << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 4096u) << label;  // a bad value is not echoed back whole
  }
}

TEST(CliCommandLine, HelpExitsZeroEverywhere) {
  for (auto args : {std::vector<std::string>{"--help"}, words({"--help"}),
                    words({"capture", "--help"}), words({"watch", "-h"})}) {
    auto r = parse_command_line(args);
    EXPECT_FALSE(r.invocation);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
  auto r = parse_command_line(words({"watch", "--help"}));
  EXPECT_NE(r.out.find("--state-out"), std::string::npos);
  EXPECT_NE(r.out.find("--close-browser"), std::string::npos);

  // Each command's help marks its own launch default.
  for (const auto& [command, launches] : std::vector<std::pair<std::string, bool>>{
           {"init", true}, {"state", false}, {"watch", true}}) {
    std::string help = parse_command_line({"amazon-rufus", command, "--help"}).out;
    auto line_of = [&](const std::string& flag) {
      auto at = help.find("  " + flag + " ");
      return at == std::string::npos ? std::string() : help.substr(at, help.find('\n', at) - at);
    };
    EXPECT_EQ(line_of("--launch").find("(the default)") != std::string::npos, launches) << help;
    EXPECT_EQ(line_of("--no-launch").find("(the default)") != std::string::npos, !launches) << help;
  }
}

TEST(CliCommandLine, EnvironmentGivesDefaultsAndTheCommandLineWins) {
  using mervik::cli::Source;
  using Env = std::map<std::string, std::string>;
  const std::string long_path(9000, 'p');
  struct Case {
    Env env;
    std::vector<std::string> args;
    std::string cdp_url;  // empty: a usage error is expected, `says` in it
    Source cdp_source;
    std::optional<std::string> chrome_path;
    Source chrome_source;
    std::string says;
  };
  const std::string dflt = "http://127.0.0.1:9222";
  const Env cdp_env{{"MERVIK_CDP_URL", "http://127.0.0.1:9424"}};
  const Env chrome_env{{"MERVIK_CHROME_PATH", "/opt/chrome/chrome"}};
  const std::vector<Case> cases = {
      {cdp_env, words({"init", "US"}), "http://127.0.0.1:9424", Source::environment},
      {cdp_env, words({"clear-profile"}), "http://127.0.0.1:9424", Source::environment},
      {cdp_env, words({"state", "US", "--cdp-url", "http://127.0.0.1:9555"}),
       "http://127.0.0.1:9555", Source::command_line},
      {{{"MERVIK_CDP_URL", ""}}, words({"init", "US"}), dflt, Source::default_value},
      {chrome_env, words({"watch", "US", "B0ABCDEF12"}), dflt, Source::default_value,
       "/opt/chrome/chrome", Source::environment},
      {chrome_env, words({"demo"}), dflt, Source::default_value, "/opt/chrome/chrome",
       Source::environment},
      {chrome_env, words({"init", "US", "--chrome-path", "/usr/bin/chromium"}), dflt,
       Source::default_value, "/usr/bin/chromium", Source::command_line},
      // Another host is fine for a command that launches nothing.
      {{{"MERVIK_CDP_URL", "http://10.0.0.2:9222"}},
       words({"state", "US"}),
       "http://10.0.0.2:9222",
       Source::environment},
      // A bad value that the command line overrides is never read.
      {{{"MERVIK_CDP_URL", "not a url"}},
       words({"init", "US", "--cdp-url", "127.0.0.1:9333"}),
       "127.0.0.1:9333",
       Source::command_line},
      // Bad values: usage errors that name the variable.
      {{{"MERVIK_CDP_URL", "not a url"}},
       words({"init", "US"}),
       "",
       {},
       {},
       {},
       "MERVIK_CDP_URL: not a URL: 'not a url'"},
      {{{"MERVIK_CDP_URL", "http://127.0.0.1"}},
       words({"state", "US"}),
       "",
       {},
       {},
       {},
       "MERVIK_CDP_URL needs a host and a port"},
      {{{"MERVIK_CDP_URL", "http://10.0.0.2:9222"}},
       words({"init", "US"}),
       "",
       {},
       {},
       {},
       "MERVIK_CDP_URL: a browser mervik launches listens on 127.0.0.1 only"},
      {{{"MERVIK_CHROME_PATH", long_path}},
       words({"init", "US"}),
       "",
       {},
       {},
       {},
       "MERVIK_CHROME_PATH is too long"},
  };
  for (const auto& c : cases) {
    const std::string label = c.args[1] + (c.env.empty() ? ""
                                                         : " " + c.env.begin()->first + "=" +
                                                               c.env.begin()->second.substr(0, 30));
    auto r = parse_command_line(c.args, [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (c.cdp_url.empty()) {
      EXPECT_FALSE(r.invocation) << label;
      EXPECT_EQ(r.exit_code, 2) << label;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << label << "\n" << r.err;
      continue;
    }
    ASSERT_TRUE(r.invocation) << label << "\n" << r.err;
    EXPECT_EQ(r.invocation->cdp_url, c.cdp_url) << label;
    EXPECT_EQ(r.invocation->cdp_url_source, c.cdp_source) << label;
    EXPECT_EQ(r.invocation->chrome_path, c.chrome_path) << label;
    EXPECT_EQ(r.invocation->chrome_path_source, c.chrome_source) << label;
  }
  // The port follows the variable too.
  auto r = parse_command_line(words({"clear-profile"}), [](const std::string& name) {
    return name == "MERVIK_CDP_URL" ? std::optional<std::string>("http://localhost:9777")
                                    : std::nullopt;
  });
  ASSERT_TRUE(r.invocation);
  EXPECT_EQ(r.invocation->cdp_port, 9777);
}

TEST(CliCommandLine, EachCommandsHelpEndsWithExamplesAndExitCodes) {
  for (const char* command :
       {"init", "state", "capture", "watch", "clear-profile", "demo", "doctor"}) {
    const std::string help = parse_command_line(words({command, "--help"})).out;
    const auto examples = help.find("Examples:\n  mervik amazon-rufus " + std::string(command));
    const bool doctor = std::string(command) == "doctor";
    const auto codes = help.find(doctor ? "Exit codes:\n  0    watch could run now\n"
                                        : "Exit codes:\n  0    success\n");
    ASSERT_NE(examples, std::string::npos) << help;
    ASSERT_NE(codes, std::string::npos) << help;
    EXPECT_LT(examples, codes);
    EXPECT_EQ(help.find("--", codes), std::string::npos) << "exit codes come last\n" << help;
    const bool captures = std::string(command) == "capture" || std::string(command) == "watch" ||
                          std::string(command) == "demo";
    EXPECT_EQ(help.find("4    no seed request") != std::string::npos, captures) << command;
    if (std::string(command) != "demo") {
      EXPECT_NE(help.find("$MERVIK_CDP_URL sets the default"), std::string::npos) << help;
    }
    if (std::string(command) != "clear-profile") {
      EXPECT_NE(help.find("$MERVIK_CHROME_PATH sets the default"), std::string::npos) << help;
    }
  }
  const std::string overview = parse_command_line(words({"--help"})).out;
  EXPECT_NE(overview.find("Examples:\n  mervik amazon-rufus init US\n"), std::string::npos)
      << overview;
  EXPECT_NE(overview.find("MERVIK_CDP_URL and MERVIK_CHROME_PATH"), std::string::npos);
}

TEST(CliCommandLine, VersionIsACommandAndAnOption) {
  for (auto args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"version"},
                    std::vector<std::string>{"-V"}}) {
    auto r = parse_command_line(args);
    ASSERT_TRUE(r.invocation) << r.err;
    EXPECT_EQ(r.invocation->command, Command::version);
  }
}

}  // namespace
