#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "amazon_rufus/services/browser/platform.hpp"

namespace test_support {

// A clock that moves only when slept on (or advanced by a test).
class FakeClock : public amazon_rufus::services::Clock {
 public:
  double now = 1000.0;
  double wall_now = 1700000000.0;
  std::vector<double> sleeps;

  double monotonic() override { return now; }
  double wall() override { return wall_now; }
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    advance(seconds);
  }
  void advance(double seconds) {
    now += seconds;
    wall_now += seconds;
  }
};

class FakeEnvironment : public amazon_rufus::services::Environment {
 public:
  std::unordered_map<std::string, std::string> vars;
  std::filesystem::path home_dir = "/nonexistent-home";
  std::unordered_map<std::string, std::filesystem::path> users;

  std::optional<std::string> get(const std::string& name) override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::filesystem::path home() override { return home_dir; }
  std::optional<std::filesystem::path> user_home(const std::string& user) override {
    auto it = users.find(user);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace test_support
