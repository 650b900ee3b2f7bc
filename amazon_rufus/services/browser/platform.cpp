#include "amazon_rufus/services/browser/platform.hpp"

#include <chrono>
#include <thread>

#include "os/environment.hpp"

namespace amazon_rufus::services {
namespace {

class SystemClock final : public Clock {
 public:
  double monotonic() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  double wall() override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override { return os::get_env(name); }
  std::filesystem::path home() override { return os::home_directory(); }
  std::optional<std::filesystem::path> user_home(const std::string& user) override {
    return os::user_home_directory(user);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<Environment> system_environment() {
  static auto env = std::make_shared<SystemEnvironment>();
  return env;
}

}  // namespace amazon_rufus::services
