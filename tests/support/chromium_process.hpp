#pragma once

// A real headless Chromium for tests: its own temporary profile, a DevTools port chosen by
// the browser, and a clean stop on every way out.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// The Chromium to use: $CHROMIUM (a path, or a name looked up on PATH), else
// /usr/bin/chromium, else `chromium` on PATH. Absent when the one chosen is not an
// executable file.
std::optional<std::string> find_chromium();

// True when the environment says this is a CI run (CI=true).
bool running_in_ci();

struct ChromiumOptions {
  std::vector<std::string> extra_args;
  std::string start_url = "about:blank";  // headless takes one only
  std::chrono::milliseconds start_timeout{60000};
  // The profile to run on instead of a temporary one (created when missing, left in place).
  std::optional<std::filesystem::path> user_data_dir;
  int port = 0;  // the DevTools port on 127.0.0.1; 0 lets the browser choose
};

class ChromiumProcess {
 public:
  // Starts the browser and waits until it reports its DevTools port. Throws
  // std::runtime_error (with the reason) when it cannot be found or does not come up.
  explicit ChromiumProcess(ChromiumOptions options = {});
  // SIGTERM, up to 5 s for it to exit, then SIGKILL; reaps it and removes the profile.
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  std::string cdp_url() const;  // "http://127.0.0.1:PORT"
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& profile_dir() const { return profile_; }
  const std::string& executable() const { return executable_; }

  // SIGKILL the browser and its helpers now and reap it, as a crash would end it. The
  // profile stays until destruction.
  void kill_hard();
  bool running() const { return pid_ > 0; }

 private:
  std::string executable_;
  std::filesystem::path base_;
  std::filesystem::path profile_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support

// In a test body: stops the test when no Chromium is installed; a failure under CI=true,
// a skip elsewhere.
#define MERVIK_REQUIRE_CHROMIUM()                                                \
  do {                                                                           \
    if (!::test_support::find_chromium()) {                                      \
      if (::test_support::running_in_ci()) {                                     \
        FAIL() << "Chromium is required under CI=true but was not found";        \
      } else {                                                                   \
        GTEST_SKIP() << "Chromium not found (set CHROMIUM or install chromium)"; \
      }                                                                          \
    }                                                                            \
  } while (0)
