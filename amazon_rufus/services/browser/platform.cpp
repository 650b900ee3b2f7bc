#include "amazon_rufus/services/browser/platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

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

std::optional<std::filesystem::path> passwd_home(const char* user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = user ? getpwnam_r(user, &pw, buf.data(), buf.size(), &result)
                : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return std::filesystem::path(pw.pw_dir);
}

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  std::filesystem::path home() override {
    if (auto h = get("HOME"); h && !h->empty()) return *h;
    if (auto h = passwd_home(nullptr)) return *h;
    return std::filesystem::path("/");
  }
  std::optional<std::filesystem::path> user_home(const std::string& user) override {
    return passwd_home(user.c_str());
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
