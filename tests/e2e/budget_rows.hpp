#pragma once

// Runs one command of a budget table: it must end within its --timeout plus a short fixed
// grace, whatever the endpoint or the browser does, and say in one line what happened. The
// limits asserted are the budget, the grace and a wide margin; the measured times are
// printed ("figure:") for the benchmark notes, never asserted closely.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/tool_process.hpp"

namespace budget {
using namespace std::chrono_literals;
using test_support::ToolProcess;
using Steady = std::chrono::steady_clock;

constexpr auto kGrace = 5s;    // what a command may take past its --timeout
constexpr auto kMargin = 10s;  // for a slow, shared machine

inline const std::string kTimedOut = "Chrome/Edge 没有在限定时间内完成操作";
inline const std::string kGone = "与 Chrome/Edge 的连接已断开";
inline const std::string kNoConnect = "无法连接 Chrome CDP: ";

// The lines of stderr that are not the watch's progress.
inline std::vector<std::string> message_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("watch: ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

struct Expect {
  int code;
  std::string message;      // what the one line of a failure (before its hint) begins with
  std::size_t notices = 0;  // lines a success may print besides a hint (origins left out)
};

// Runs one command, calling `during(elapsed)` about every 100 ms while it runs, and checks
// its end against the budget.
inline void run_row(const std::string& name, std::vector<std::string> args, int budget_seconds,
                    const Expect& expect,
                    const std::function<void(std::chrono::milliseconds)>& during = {}) {
  SCOPED_TRACE(name);
  args.insert(args.begin(), "amazon-rufus");
  args.insert(args.end(), {"--timeout", std::to_string(budget_seconds)});
  const auto limit = std::chrono::seconds(budget_seconds) + kGrace + kMargin;
  const auto start = Steady::now();
  ToolProcess tool(args);
  std::optional<int> code;
  while (!(code = tool.wait(100ms))) {
    const auto elapsed = Steady::now() - start;
    if (elapsed > limit + 30s) break;  // killed by the destructor
    if (during) during(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  std::cout << "figure: " << name << ": " << ms.count() << " ms, exit "
            << (code ? std::to_string(*code) : "none") << "\n";
  ASSERT_TRUE(code.has_value()) << "still running after " << ms.count() << " ms";
  EXPECT_LE(ms, limit);
  const std::string err = tool.err();
  EXPECT_EQ(*code, expect.code) << err;
  EXPECT_EQ(test_support::crash_marks(err), "") << err;
  const auto lines = message_lines(err);
  if (expect.code == 0) {
    EXPECT_LE(lines.size(), 1u + expect.notices) << err;  // init's hint
  } else {
    // The failure's one line, then what to do about it.
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_EQ(lines[0].rfind(expect.message, 0), 0u) << err;
    EXPECT_EQ(lines[1].rfind("Hint: ", 0), 0u) << err;
  }
}

}  // namespace budget
