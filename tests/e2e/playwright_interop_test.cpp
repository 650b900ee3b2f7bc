// The storage state that `mervik amazon-rufus state` writes is one Playwright itself takes.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "cdp/browser.hpp"
#include "fixture/marketplace.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;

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

// The interop directory with Playwright installed; empty when the test is to stop.
fs::path interop_dir() {
  const char* source = std::getenv("MERVIK_SOURCE_DIR");
  if (!source) return {};
  fs::path interop = fs::path(source) / "tests" / "e2e" / "interop";
  if (!ensure_playwright(interop)) return {};
  return interop;
}

// Sets `dir` to the interop directory with Playwright installed. Without node or Playwright
// the test fails under CI=true and is skipped elsewhere.
#define REQUIRE_PLAYWRIGHT(dir)                                                              \
  do {                                                                                       \
    const char* missing = nullptr;                                                           \
    if (!have_node()) {                                                                      \
      missing = "node not found";                                                            \
    } else if ((dir = interop_dir()).empty()) {                                              \
      missing = "playwright-core not installed (MERVIK_SOURCE_DIR unset, or npm ci failed)"; \
    }                                                                                        \
    if (missing) {                                                                           \
      if (test_support::running_in_ci()) FAIL() << missing << ", required under CI=true";    \
      GTEST_SKIP() << missing;                                                               \
    }                                                                                        \
  } while (0)

TEST(PlaywrightInterop, PlaywrightAcceptsTheStorageStateFile) {
  MERVIK_REQUIRE_CHROMIUM();
  fs::path interop;
  REQUIRE_PLAYWRIGHT(interop);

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

// The state the tool writes is the one Playwright's own storageState() reads from the same
// browser: with the marketplace tab busy after its DOMContentLoaded, with lone surrogates at
// the start, in the middle and at the end of keys and values, and with a page whose scripts
// replaced the storage functions.
TEST(PlaywrightInterop, TheStorageStateIsTheOnePlaywrightReads) {
  MERVIK_REQUIRE_CHROMIUM();
  fs::path interop;
  REQUIRE_PLAYWRIGHT(interop);

  fixture::Marketplace marketplace;
  // A page whose scripts replaced the functions a read in the page's own world would call.
  test_support::LoopbackHttpServer patched(test_support::LoopbackHttpServer::html(
      "<html><body>patched<script>localStorage.setItem('patched-real-key', 'real-value');"
      "Storage.prototype.getItem = () => 'patched';"
      "const keys = Object.keys; Object.keys = (o) => o === localStorage ? ['fake'] : keys(o);"
      "</script></body></html>"));
  test_support::ChromiumProcess chromium;
  test_support::TempDir dir;
  {
    auto browser = cdp::CdpBrowser::connect(chromium.cdp_url());
    browser->contexts().front()->new_page();
    browser->contexts().front()->new_page();
    browser->contexts().front()->new_page();
    browser->close();
  }
  {
    // Behind the first tab, which the command reuses: the surrogate pages of two origins. A
    // new connection lists the tabs in the order the command will see them (by target id,
    // not by opening), so the first one here is the one it navigates.
    auto browser = cdp::CdpBrowser::connect(chromium.cdp_url());
    auto pages = *browser->contexts().front()->pages();
    ASSERT_EQ(pages.size(), 4u);
    pages[0]->goto_(marketplace.sign_in_url());  // a cookie
    pages[1]->goto_(marketplace.odd_storage_url());
    pages[2]->goto_(marketplace.high_surrogate_storage_url());
    pages[3]->goto_(patched.url() + "/");
    browser->close();
  }
  const fs::path state = dir.path() / "state.json";
  const auto r = test_support::run_tool({"amazon-rufus", "state", "US", "--cdp-url",
                                         chromium.cdp_url(), "--marketplace-url",
                                         marketplace.storage_url(3000), "-o", state.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const fs::path seen = dir.path() / "compared.json";
  const std::string cmd = "node '" + (interop / "compare_storage_state.mjs").string() + "' '" +
                          state.string() + "' '" + chromium.cdp_url() + "' > '" + seen.string() +
                          "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string text = test_support::read_file(seen);
  boost::system::error_code ec;
  const auto compared_value = boost::json::parse(text, ec);
  ASSERT_FALSE(ec || !compared_value.is_object()) << text;
  const auto& compared = compared_value.as_object();
  EXPECT_EQ(compared.at("same"), true) << text;
  // Both hold what the busy tab and the surrogate pages stored, and the cookie.
  const std::string mine = test_support::read_file(state);
  for (const char* expected :
       {R"("fixture-key")", R"("\udc00start")", R"("end\ud83d")", R"("odd-key-\udc00-middle")",
        R"("\ud83d-odd-key-start")", R"("odd-high-\ud83dkey")", R"("at-main")",
        R"("patched-real-key")"}) {
    EXPECT_NE(mine.find(expected), std::string::npos) << expected << "\n" << mine;
  }
}

// A browser that goes away while the state is being read: Playwright's own storageState(),
// waiting for the same busy marketplace tab, fails, and so does the tool, leaving no file
// that anything could take for the whole state.
TEST(PlaywrightInterop, ABrowserKilledMidReadFailsBothReads) {
  MERVIK_REQUIRE_CHROMIUM();
  fs::path interop;
  REQUIRE_PLAYWRIGHT(interop);

  fixture::Marketplace marketplace;
  test_support::ChromiumProcess chromium;
  test_support::TempDir dir;
  const fs::path state = dir.path() / "state.json";
  // Attached before the marketplace tab loads: Playwright reads only what committed since.
  test_support::ToolProcess playwright(
      test_support::ToolProcess::Program("node"),
      {(interop / "storage_state_of_busy_tab.mjs").string(), chromium.cdp_url(), "busydcl="});
  const auto says = [&](const char* word) {
    return playwright.err().find(word) != std::string::npos;
  };
  ASSERT_TRUE(test_support::eventually([&] { return says("attached"); }, 60s)) << playwright.err();

  const auto served = marketplace.requests_served();
  // The marketplace tab loads, then stays busy: the kill comes during both reads.
  test_support::ToolProcess tool({"amazon-rufus", "state", "US", "--cdp-url", chromium.cdp_url(),
                                  "--marketplace-url", marketplace.storage_url(120000), "--timeout",
                                  "60", "-o", state.string()});
  ASSERT_TRUE(test_support::eventually(
      [&] { return marketplace.requests_served() > served && says("reading"); }, 60s))
      << playwright.err();
  std::this_thread::sleep_for(300ms);
  chromium.kill_hard();

  const auto code = tool.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3) << tool.err();
  EXPECT_EQ(tool.err().rfind("与 Chrome/Edge 的连接已断开", 0), 0u) << tool.err();
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(tool.out(), "");

  const auto pw_code = playwright.wait(60s);
  ASSERT_TRUE(pw_code.has_value()) << playwright.err();
  ASSERT_EQ(*pw_code, 0) << playwright.err();
  const auto seen = boost::json::parse(playwright.out());
  EXPECT_EQ(seen.at("failed"), true) << playwright.out();
}

}  // namespace
