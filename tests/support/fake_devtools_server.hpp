#pragma once

// A loopback stand-in for a browser's DevTools endpoint that speaks just enough CDP for
// the client and the service: /json/version, one WebSocket, one page at start, new pages,
// navigations that finish at once, scripts that return `evaluate_value`, no cookies.
// It can be told to stop answering: once a session receives a method named in
// `stall_on`, that session never answers again (as a hung renderer would).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct FakeDevToolsOptions {
  std::set<std::string> stall_on;
  std::string evaluate_value = "Hello, sign in";
  int cookies = 0;  // how many cookies Storage.getCookies reports
};

class FakeDevToolsServer {
 public:
  explicit FakeDevToolsServer(FakeDevToolsOptions options = {});
  // Drops every connection and joins its threads.
  ~FakeDevToolsServer();
  FakeDevToolsServer(const FakeDevToolsServer&) = delete;
  FakeDevToolsServer& operator=(const FakeDevToolsServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }
  // How many times a command was received (answered or not).
  int received(const std::string& method) const;

 private:
  void accept_loop();
  void serve(int fd);

  FakeDevToolsOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, int> received_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace test_support
