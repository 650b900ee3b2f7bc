#pragma once

// Loopback ports for tests.

namespace test_support {

// A loopback port on which nothing listens: bound by the OS's choice, then released. A
// connection to it is refused, and a browser or server may be started on it.
int closed_port();

// A loopback port kept closed for as long as this lives: bound and never listening, so a
// connection to it is refused and no browser or server started meanwhile (on a port the
// system picks) can take it. For a test that needs a dead endpoint for its whole length.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace test_support
