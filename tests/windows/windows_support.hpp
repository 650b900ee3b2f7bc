#pragma once

// Helpers of the Windows tests: the process environment (changed in place, put back
// afterwards), running a program with its output captured, and the outside browser.

#include <windows.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace windows_test {

std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& w);

// Sets (or, with nullopt, removes) environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

struct RunResult {
  DWORD exit_code = 0;
  std::string out, err;
};

// Runs `program` with `args` (quoted by the CommandLineToArgvW rules), in the environment of
// this process, stdout and stderr captured; fails the test when it runs over `timeout_ms`.
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              DWORD timeout_ms = 120000);

// The DevTools endpoint of the Chromium the host started for these tests; absent when none
// was named (outside the harness).
std::optional<std::string> outside_cdp_url();

// A build path as CMake names it (a Unix path in the cross build: Wine's Z: drive).
std::filesystem::path built_file(const char* path);

// The arguments the stand-in browser recorded at `record`, waiting for it to appear.
std::vector<std::string> read_recorded_argv(const std::filesystem::path& record,
                                            int wait_seconds = 30);

// Whether this runs under Wine (whose file system has no junctions of its own).
bool running_under_wine();

}  // namespace windows_test

// Skips (or fails under CI=true) when the host started no browser.
#define WINDOWS_TEST_REQUIRE_BROWSER()                                              \
  do {                                                                              \
    if (!windows_test::outside_cdp_url()) {                                         \
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") {          \
        FAIL() << "MERVIK_TEST_CDP_URL is not set: the harness starts the browser"; \
      }                                                                             \
      GTEST_SKIP() << "MERVIK_TEST_CDP_URL not set";                                \
    }                                                                               \
  } while (0)
