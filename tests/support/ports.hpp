#pragma once

// Loopback ports for tests.

namespace test_support {

// A loopback port on which nothing listens: bound by the OS's choice, then released. A
// connection to it is refused, and a browser or server may be started on it.
int closed_port();

}  // namespace test_support
