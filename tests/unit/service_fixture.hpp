#pragma once

#include <memory>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "tests/support/fake_automation.hpp"
#include "tests/support/fake_clock.hpp"

namespace test_support {

// A service wired to a fake clock, a fake environment and the fake client.
struct ServiceFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  FakeClientSetup client;
  amazon_rufus::services::BrowserAttachService service{
      amazon_rufus::services::ServiceSeams{clock, env, client.factory()}};
};

}  // namespace test_support
