#pragma once

// The seams between the service and the machine: clocks and sleeping, environment
// variables and home directories. Tests replace them; everything else is real.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace amazon_rufus::services {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic clock, seconds.
  virtual double monotonic() = 0;
  // Wall clock, seconds since the Unix epoch.
  virtual double wall() = 0;
  virtual void sleep(double seconds) = 0;
};

std::shared_ptr<Clock> system_clock();

class Environment {
 public:
  virtual ~Environment() = default;
  // An environment variable; absent when unset.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // The current user's home directory.
  virtual std::filesystem::path home() = 0;
  // The home directory of the named user; absent when there is no such user.
  virtual std::optional<std::filesystem::path> user_home(const std::string& user) = 0;
};

std::shared_ptr<Environment> system_environment();

}  // namespace amazon_rufus::services
