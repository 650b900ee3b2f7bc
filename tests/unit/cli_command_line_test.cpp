#include <gtest/gtest.h>

#include <filesystem>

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

TEST(CliCommandLine, VersionIsACommandAndAnOption) {
  for (auto args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"version"}}) {
    auto r = parse_command_line(args);
    ASSERT_TRUE(r.invocation) << r.err;
    EXPECT_EQ(r.invocation->command, Command::version);
  }
}

}  // namespace
