#pragma once

// A tiny loopback HTTP responder that stands in for a browser's DevTools endpoint: it
// answers every request with 200 and a small /json/version body, on a port the OS picks.

#include <atomic>
#include <string>
#include <thread>

namespace test_support {

class VersionEndpoint {
 public:
  VersionEndpoint();
  ~VersionEndpoint();
  VersionEndpoint(const VersionEndpoint&) = delete;
  VersionEndpoint& operator=(const VersionEndpoint&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The next `n` requests get 500 (an endpoint that does not count as available).
  void fail_next(int n) { fail_next_ = n; }
  int requests() const { return requests_; }

 private:
  void serve();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> fail_next_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace test_support
