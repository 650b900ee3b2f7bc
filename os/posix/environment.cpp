#include "os/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace os {
namespace {

std::optional<std::filesystem::path> passwd_home(const char* user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  int rc = user ? ::getpwnam_r(user, &pw, buf.data(), buf.size(), &result)
                : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
  if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return std::filesystem::path(pw.pw_dir);
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path home_directory() {
  if (auto h = get_env("HOME"); h && !h->empty()) return *h;
  if (auto h = passwd_home(nullptr)) return *h;
  return std::filesystem::path("/");
}

std::optional<std::filesystem::path> user_home_directory(const std::string& user) {
  return passwd_home(user.c_str());
}

std::optional<std::string> message_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = get_env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool is_superuser() { return ::geteuid() == 0; }

std::string expand_tilde(const std::string& text, const HomeLookup& home_of) {
  if (text.empty() || text[0] != '~') return text;
  const auto slash = text.find('/');
  const std::string user =
      text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
  const std::optional<std::filesystem::path> home = home_of(user);
  if (!home) return text;
  return home->string() + rest;
}

}  // namespace os
