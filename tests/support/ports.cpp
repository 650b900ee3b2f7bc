#include "tests/support/ports.hpp"

#include "os/loopback_port.hpp"

namespace test_support {

// The tool's own free-port finder: once it returns, nothing listens there.
int closed_port() { return os::free_loopback_port(); }

}  // namespace test_support
