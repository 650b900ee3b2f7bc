// A browser that the call itself launched, on real headless Chromium: the capture
// operations close it or leave it running by their rules.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "cdp/client.hpp"
#include "fixture/headless_chromium.hpp"
#include "fixture/marketplace.hpp"
#include "net/http_get.hpp"
#include "tests/support/chromium_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace svc = amazon_rufus::services;
using namespace std::chrono_literals;

namespace {

// The browser has ended: collected now, or already collected by the service.
bool exited(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

bool exits_within(pid_t pid, std::chrono::seconds limit) {
  return test_support::eventually([&] { return exited(pid); }, limit);
}

// What the service starts as "the browser": headless Chromium in a process group of its
// own (so it can be stopped with its helpers), each start's pid written down. Every
// browser it started is stopped when it goes away.
class WrappedChromium {
 public:
  explicit WrappedChromium(const std::string& chromium) {
    const std::string flags = fixture::headless_chromium_flags_line(::geteuid() == 0);
    test_support::write_executable(script(), "#!/bin/sh\necho $$ >> '" + (dir_ / "pids").string() +
                                                 "'\nexec setsid '" + chromium + "' " + flags +
                                                 " \"$@\"\n");
  }
  ~WrappedChromium() {
    for (pid_t pid : pids()) stop(pid);
  }

  std::string script() const { return (dir_ / "chrome").string(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_ / "pids");
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

 private:
  static void stop(pid_t pid) {
    if (exited(pid)) return;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    if (exits_within(pid, 5s)) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    exits_within(pid, 10s);
  }

  test_support::TempDir dir_;
};

bool answers(const std::string& cdp_url) {
  try {
    return net::http_get(cdp_url + "/json/version", 5s).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

struct Launched : ::testing::Test {
  void SetUp() override {
    MERVIK_REQUIRE_CHROMIUM();
    automation::register_client_factory(cdp::client_factory());
  }
  void TearDown() override { automation::register_client_factory({}); }
};

TEST_F(Launched, ClosedOrKeptByTheOperationsRules) {
  enum class Op { capture, watch };
  struct Row {
    const char* name;
    Op op;
    bool keep_chrome_open;
    std::optional<bool> callback_answer;  // capture: absent means no callback
    bool close_browser;                   // watch
    bool closed;
  };
  const Row rows[] = {
      // name, operation, keep_chrome_open, callback's answer, close_browser, closed
      {"capture by default", Op::capture, false, std::nullopt, false, true},
      {"capture, callback says no", Op::capture, false, false, false, true},
      {"capture, keep_chrome_open", Op::capture, true, std::nullopt, false, false},
      {"capture, callback keeps it", Op::capture, false, true, false, false},
      {"watch, close_browser", Op::watch, false, std::nullopt, true, true},
      {"watch by default", Op::watch, false, std::nullopt, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WrappedChromium chrome(*test_support::find_chromium());
    auto env = std::make_shared<test_support::FakeEnvironment>();
    env->home_dir = chrome.home();
    svc::BrowserAttachService service(svc::ServiceSeams{svc::system_clock(), env, {}});
    fixture::Marketplace market({.auto_sign_in_after_seconds = 1});
    const std::string cdp_url = "http://127.0.0.1:" + std::to_string(test_support::closed_port());

    svc::SeedRequestRecord seed;
    if (row.op == Op::capture) {
      svc::CaptureSeedRequestOptions o;
      o.asin = "B0LAUNCH01";
      o.country = "us";
      o.page_url = market.product_url("B0LAUNCH01");
      o.cdp_url = cdp_url;
      o.timeout_seconds = 30;
      o.chrome_path = chrome.script();
      o.launch_if_needed = true;
      o.keep_chrome_open = row.keep_chrome_open;
      if (row.callback_answer) {
        o.on_captured = [&](const std::shared_ptr<automation::Page>&,
                            const svc::SeedRequestRecord&) { return row.callback_answer; };
      }
      seed = service.capture_seed_request(o);
    } else {
      svc::WatchOptions o;
      o.asin = "B0LAUNCH01";
      o.country = "us";
      o.marketplace_url = market.home_url();
      o.page_url = market.product_url("B0LAUNCH01");
      o.cdp_url = cdp_url;
      o.timeout_seconds = 60;
      o.chrome_path = chrome.script();
      o.close_browser = row.close_browser;
      seed = service.watch_login_and_capture_seed_request(o).seed_request;
    }

    EXPECT_EQ(seed.asin, "B0LAUNCH01");
    const auto pids = chrome.pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(
        std::filesystem::is_directory(chrome.home() / ".mervik" / "chrome-profiles" /
                                      ("amazon-rufus-" + cdp_url.substr(cdp_url.rfind(':') + 1))));
    if (row.closed) {
      EXPECT_TRUE(exits_within(pids[0], 30s));
    } else {
      EXPECT_FALSE(exited(pids[0]));
      EXPECT_TRUE(answers(cdp_url));
    }
  }
}

TEST_F(Launched, ANewBrowserThatCannotTakeThePortIsEndedAndTheOneThereLeftOpen) {
  // The user's browser holds the port; the capture's own launch cannot take it, so the
  // capture works in the user's browser and must not close it, while the browser it
  // launched and cannot use is ended.
  test_support::ChromiumProcess users;
  WrappedChromium chrome(*test_support::find_chromium());
  auto env = std::make_shared<test_support::FakeEnvironment>();
  env->home_dir = chrome.home();
  svc::BrowserAttachService service(svc::ServiceSeams{svc::system_clock(), env, {}});
  fixture::Marketplace market;
  svc::CaptureSeedRequestOptions o;
  o.asin = "B0LAUNCH01";
  o.country = "us";
  o.page_url = market.product_url("B0LAUNCH01");
  o.cdp_url = users.cdp_url();
  o.timeout_seconds = 30;
  o.chrome_path = chrome.script();
  o.new_chrome = true;
  std::vector<svc::Notice> told;
  o.on_notice = [&](const svc::Notice& n) { told.push_back(n); };
  EXPECT_EQ(service.capture_seed_request(o).asin, "B0LAUNCH01");
  const auto pids = chrome.pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(exits_within(pids[0], 30s));
  EXPECT_TRUE(answers(users.cdp_url()));
  EXPECT_FALSE(exited(users.pid()));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, svc::Notice::Kind::launched_browser_ended);
  EXPECT_EQ(told[0].subject, std::to_string(pids[0]));
}

}  // namespace
