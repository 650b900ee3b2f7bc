#pragma once

// A test suite whose tests share one fixture marketplace and one headless Chromium.

#include <gtest/gtest.h>

#include <memory>

#include "fixture/marketplace.hpp"
#include "tests/support/chromium_process.hpp"

namespace test_support {

// Suite is the test class itself, so that every suite has a pair of its own; it may hide
// marketplace_options() with a public one to start the marketplace with other options.
template <class Suite>
class MarketplaceSuite : public ::testing::Test {
 protected:
  static fixture::MarketplaceOptions marketplace_options() { return {}; }
  static void SetUpTestSuite() {
    marketplace_ = std::make_unique<fixture::Marketplace>(Suite::marketplace_options());
    if (find_chromium()) chromium_ = std::make_unique<ChromiumProcess>();
  }
  static void TearDownTestSuite() {
    chromium_.reset();
    marketplace_.reset();
  }
  void SetUp() override { MERVIK_REQUIRE_CHROMIUM(); }

  static inline std::unique_ptr<fixture::Marketplace> marketplace_;
  static inline std::unique_ptr<ChromiumProcess> chromium_;
};

}  // namespace test_support
