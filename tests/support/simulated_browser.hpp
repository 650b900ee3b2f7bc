#pragma once

// A script for FakeDevToolsServer that plays a minimal browser: one tab at start, new
// tabs, navigations that finish at once, scripts that return `evaluate_value`, and
// `cookies` generated cookies. It can be told to stop answering: once a session receives
// a method named in `stall_on`, that session never answers again (as a hung renderer or
// browser would).

#include <set>
#include <string>

#include "tests/support/fake_devtools_server.hpp"

namespace test_support {

struct SimulatedBrowserOptions {
  std::set<std::string> stall_on = {};
  std::string evaluate_value = "Hello, sign in";
  int cookies = 0;
};

FakeDevToolsServer::Script simulated_browser(SimulatedBrowserOptions options = {});

}  // namespace test_support
