#pragma once

// Waiting for a condition that becomes true on its own: a process ending, a file showing
// up, a server seeing a request. Limits are generous; they only keep a hang from blocking.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Checks `pred` until it holds or `limit` passes, calling `between` after each miss
// (a sleep by default; a page's own timed wait where events must keep flowing). Returns
// the last result of `pred`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       const std::function<void()>& between = {}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

}  // namespace test_support
