#include <gtest/gtest.h>

#include <thread>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "os/process.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/recording_browser.hpp"
#include "tests/unit/service_fixture.hpp"

using namespace test_support;
namespace fs = std::filesystem;
using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::services::EnsureCdpReadyArgs;
using Server = LoopbackHttpServer;

TEST(EnsureCdpReady, DecisionTable) {
  struct Case {
    bool new_chrome, launch_if_needed;
    std::vector<Server::Action> answers;
    bool launches;
    std::size_t requests;  // probe + wait attempts
    bool result;
  };
  const Case cases[] = {
      {true, true, {Server::status(200)}, true, 1, true},
      {true, false, {Server::status(200)}, true, 1, true},
      {false, true, {Server::status(200)}, false, 2, false},
      {false, true, {Server::status(404)}, false, 2, false},
      {false, true, {Server::status(503), Server::status(200)}, true, 2, true},
      {false, true, {Server::close(), Server::status(200)}, true, 2, true},
      {false, false, {Server::status(200)}, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "new_chrome=" << c.new_chrome << " launch_if_needed="
                                      << c.launch_if_needed << " requests=" << c.requests);
    TempDir tmp;
    ServiceFixture f;
    f.env->home_dir = tmp / "home";
    Server server(c.answers);
    RecordingBrowser browser(tmp.path());
    // Where no launch is expected, any attempt fails loudly on a path that does not exist.
    const std::string chrome = c.launches ? browser.path() : (tmp / "absent").string();
    const bool launched = f.service._ensure_cdp_ready({.cdp_url = server.url(),
                                                       .timeout_seconds = 5,
                                                       .chrome_path = chrome,
                                                       .launch_if_needed = c.launch_if_needed,
                                                       .new_chrome = c.new_chrome});
    EXPECT_EQ(launched, c.result);
    EXPECT_EQ(server.targets().size(), c.requests);
    if (c.launches) {
      const auto recs = browser.wait_for(1);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].argv.at(1), "--remote-debugging-port=" + std::to_string(server.port()));
    }
  }
  os::reap_exited_children();
}

TEST(EnsureCdpReady, WithoutLaunchAndWithoutEndpointTheWaitFailsAndNothingStarts) {
  for (bool refused : {true, false}) {
    TempDir tmp;
    ServiceFixture f;
    Server server(Server::status(503));
    const std::string url =
        refused ? "http://127.0.0.1:" + std::to_string(closed_port()) : server.url();
    try {
      f.service._ensure_cdp_ready({.cdp_url = url,
                                   .timeout_seconds = 1,
                                   .chrome_path = (tmp / "absent").string(),
                                   .launch_if_needed = false,
                                   .new_chrome = false});
      ADD_FAILURE() << "no failure";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(e.what(), "Chrome CDP 端点不可用: " + url);
      EXPECT_EQ(e.cause() != nullptr, refused);
    }
  }
}

TEST(EnsureCdpReady, AFailedLaunchPassesThroughWithoutWaiting) {
  for (bool new_chrome : {true, false}) {
    TempDir tmp;
    ServiceFixture f;
    f.env->vars["PATH"] = tmp.path().string();
    Server server(Server::status(503));
    try {
      f.service._ensure_cdp_ready({.cdp_url = server.url(),
                                   .timeout_seconds = 30,
                                   .chrome_path = std::nullopt,
                                   .launch_if_needed = true,
                                   .new_chrome = new_chrome});
      ADD_FAILURE() << "no failure";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(e.what(),
                std::string("未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 "
                            "--chrome-path 指定可执行文件。"));
    }
    EXPECT_EQ(server.targets().size(), new_chrome ? 0u : 1u);  // the probe only
    EXPECT_TRUE(f.clock->sleeps.empty());
  }
}

// Real clock: the "browser" opens its endpoint only some time after it was started, and the
// wait has to ride that out.
TEST(EnsureCdpReady, WaitsForTheEndpointOfTheBrowserItLaunched) {
  TempDir tmp;
  auto env = std::make_shared<FakeEnvironment>();
  env->home_dir = tmp / "home";
  amazon_rufus::services::BrowserAttachService service(
      amazon_rufus::services::ServiceSeams{nullptr, env, {}});
  RecordingBrowser browser(tmp.path());
  const int port = closed_port();
  std::unique_ptr<Server> endpoint;
  std::thread browser_side([&] {
    if (browser.wait_for(1).size() != 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    endpoint = std::make_unique<Server>(Server::status(200, R"({"Browser":"Fake"})"), port);
  });
  bool launched = false;
  try {
    launched = service._ensure_cdp_ready({.cdp_url = "http://127.0.0.1:" + std::to_string(port),
                                          .timeout_seconds = 30,
                                          .chrome_path = browser.path(),
                                          .launch_if_needed = true,
                                          .new_chrome = false});
  } catch (...) {
    browser_side.join();
    throw;
  }
  browser_side.join();
  EXPECT_TRUE(launched);
  ASSERT_NE(endpoint, nullptr);
  EXPECT_FALSE(endpoint->targets().empty());
  os::reap_exited_children();
}

// A real stand-in that fails at once, as Chromium does as root without --no-sandbox: the wait
// ends at once with its usual error, and the cause says how the browser ended.
TEST(EnsureCdpReady, ALaunchedBrowserThatFailsAtOnceEndsTheWait) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit 3\n", "ended with exit status 3"},
      {"kill -9 $$\n", "ended with signal 9"},
  };
  for (const auto& [tail, ended] : cases) {
    SCOPED_TRACE(tail);
    TempDir tmp;
    auto env = std::make_shared<FakeEnvironment>();
    env->home_dir = tmp / "home";
    amazon_rufus::services::BrowserAttachService service(
        amazon_rufus::services::ServiceSeams{nullptr, env, {}});
    RecordingBrowser browser(tmp.path(), "chrome", -1, tail);
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    const auto start = std::chrono::steady_clock::now();
    try {
      service._ensure_cdp_ready({.cdp_url = url,
                                 .timeout_seconds = 120,
                                 .chrome_path = browser.path(),
                                 .launch_if_needed = true,
                                 .new_chrome = false});
      ADD_FAILURE() << "no failure";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(e.what(), "Chrome CDP 端点不可用: " + url);
      const auto recs = browser.wait_for(1);
      ASSERT_EQ(recs.size(), 1u);
      ASSERT_NE(e.cause(), nullptr);
      try {
        std::rethrow_exception(e.cause());
      } catch (const std::runtime_error& cause) {
        const std::string text = cause.what();
        EXPECT_NE(text.find("process " + std::to_string(recs[0].pid) + ")"), std::string::npos)
            << text;
        EXPECT_NE(text.find(ended), std::string::npos) << text;
        // The probe's own failure stays in the chain.
        EXPECT_NE(dynamic_cast<const std::nested_exception*>(&cause), nullptr);
      }
    }
    // Far less than the time-out: the wait did not ride it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(service.launched_process_id, std::optional<std::int64_t>(browser.wait_for(1)[0].pid));
  }
}
