// The storage state that `mervik amazon-rufus state` writes is one Playwright itself takes.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cdp/browser.hpp"
#include "fixture/marketplace.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

bool have_node() { return std::system("node --version >/dev/null 2>&1") == 0; }

std::string json_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the copy in node_modules is the version package.json pins.
bool pinned_version_installed(const fs::path& dir) {
  boost::system::error_code ec1, ec2;
  auto want = boost::json::parse(json_file_text(dir / "package.json"), ec1);
  auto have =
      boost::json::parse(json_file_text(dir / "node_modules/playwright-core/package.json"), ec2);
  if (ec1 || ec2) return false;
  const auto* pin = want.find_pointer("/dependencies/playwright-core", ec1);
  const auto* version = have.find_pointer("/version", ec2);
  return pin && version && *pin == *version;
}

// playwright-core from the committed lock file, installed once into the project.
bool ensure_playwright(const fs::path& dir) {
  if (pinned_version_installed(dir)) return true;
  std::string cmd = "cd '" + dir.string() + "' && npm ci --no-audit --no-fund >&2";
  return std::system(cmd.c_str()) == 0;
}

TEST(PlaywrightInterop, PlaywrightAcceptsTheStorageStateFile) {
  MERVIK_REQUIRE_CHROMIUM();
  if (!have_node()) {
    if (test_support::running_in_ci()) FAIL() << "node is required under CI=true";
    GTEST_SKIP() << "node not found";
  }
  const char* source = std::getenv("MERVIK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::path interop = fs::path(source) / "tests" / "e2e" / "interop";
  ASSERT_TRUE(ensure_playwright(interop)) << "npm ci failed in " << interop;

  fixture::Marketplace marketplace;
  test_support::ChromiumProcess chromium;
  test_support::TempDir dir;
  fs::path state = dir.path() / "state.json";
  {
    // A tab of the marketplace's origin whose storage holds lone surrogates.
    auto browser = cdp::CdpBrowser::connect(chromium.cdp_url());
    browser->contexts().front()->new_page()->goto_(marketplace.odd_storage_url());
    browser->close();
  }
  const auto started = std::chrono::steady_clock::now();
  const auto r = test_support::run_tool({"amazon-rufus", "state", "US", "--cdp-url",
                                         chromium.cdp_url(), "--marketplace-url",
                                         marketplace.sign_in_url(), "-o", state.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // At once: no tab's reply waits for a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  EXPECT_NE(test_support::read_file(state).find(R"("a\ud83db")"), std::string::npos);

  std::string cmd = "node '" + (interop / "check_storage_state.mjs").string() + "' '" +
                    state.string() + "' '" + chromium.executable() + "' '" + marketplace.origin() +
                    "' > '" + (dir.path() / "seen.json").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto seen = boost::json::parse(test_support::read_file(dir.path() / "seen.json")).as_object();

  bool found = false;
  for (const auto& c : seen.at("cookies").as_array()) {
    if (c.at("name").as_string() != "at-main") continue;
    found = true;
    EXPECT_EQ(c.at("value").as_string(), marketplace.cookie_value());
    EXPECT_TRUE(c.at("httpOnly").as_bool());
  }
  EXPECT_TRUE(found) << test_support::read_file(dir.path() / "seen.json");
  EXPECT_EQ(seen.at("session"), boost::json::value("signed-in"));
  EXPECT_EQ(seen.at("odd"), boost::json::value(R"(["a\ud83db","v"])"));
}

}  // namespace
