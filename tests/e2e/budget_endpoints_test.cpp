// Hostile DevTools endpoints: every command ends within its budget with exit 3.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/budget_rows.hpp"
#include "tests/support/fake_devtools_server.hpp"
#include "tests/support/loopback_http_server.hpp"

using namespace std::chrono_literals;

namespace {
using namespace budget;
using test_support::FakeDevToolsServer;
using test_support::LoopbackHttpServer;

// A /json/version that names a WebSocket on `ws_port`.
LoopbackHttpServer::Action version_naming(int ws_port) {
  return LoopbackHttpServer::status(
      200, R"({"Browser":"Chrome/1.0","webSocketDebuggerUrl":"ws://127.0.0.1:)" +
               std::to_string(ws_port) + R"(/devtools/browser/x"})");
}

TEST(Budget, HostileEndpoints) {
  // Accepts connections (the kernel's backlog) and never reads or writes.
  int mute_port = 0;
  const int mute_fd = test_support::listen_loopback(mute_port);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_mute{mute_fd};
  LoopbackHttpServer mute_version(version_naming(mute_port));
  // Reads the upgrade request and never answers it.
  LoopbackHttpServer silent_upgrade(LoopbackHttpServer::silent());
  LoopbackHttpServer silent_version(version_naming(silent_upgrade.port()));

  for (const auto* server : {&mute_version, &silent_version}) {
    for (const std::string command : {"state", "init", "capture"}) {
      std::vector<std::string> args{command, "US"};
      if (command == "capture") args.push_back("B0TEST0001");
      args.insert(args.end(), {"--cdp-url", server->url(), "--no-launch"});
      run_row(command + ", WebSocket that never speaks", args, 1, {3, kNoConnect + server->url()});
    }
  }

  // Answers the connect's first two commands, then nothing.
  for (const std::string command : {"state", "init", "capture", "watch"}) {
    auto answered = std::make_shared<std::atomic<int>>(0);
    FakeDevToolsServer fake([answered](FakeDevToolsServer::Peer&, const boost::json::object&) {
      return ++*answered > 2;
    });
    std::vector<std::string> args{command, "US"};
    if (command == "capture" || command == "watch") args.push_back("B0TEST0001");
    args.insert(args.end(), {"--cdp-url", fake.http_url(), "--no-launch"});
    run_row(command + ", browser silent after two commands", args, 1, {3, kTimedOut});
  }
}

}  // namespace
