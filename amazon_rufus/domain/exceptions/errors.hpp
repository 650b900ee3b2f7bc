#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace amazon_rufus::domain {

// `top` with `cause` nested in it, as std::throw_with_nested would throw it; `top` alone
// when there is no cause.
template <class Error>
std::exception_ptr nested_in(const Error& top, const std::exception_ptr& cause) {
  if (!cause) return std::make_exception_ptr(top);
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    try {
      std::throw_with_nested(top);
    } catch (...) {
      return std::current_exception();
    }
  }
}

// Base of the errors the user sees. The cause is the lower-level failure that led to
// it, or null when there is none.
class DomainError : public std::runtime_error {
 public:
  explicit DomainError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The debug browser cannot be reached, started or used.
class ChromeCdpUnavailableError : public DomainError {
 public:
  using DomainError::DomainError;
};

// No seed request was seen in time.
class SeedRequestNotCapturedError : public DomainError {
 public:
  using DomainError::DomainError;

  // A watch whose time ran out, and whether it had seen the user signed in by then: the
  // message is the same either way, what the user should do next is not.
  static SeedRequestNotCapturedError after_watch(const std::string& message, bool login_detected) {
    SeedRequestNotCapturedError error(message);
    error.login_detected_ = login_detected;
    return error;
  }
  // Absent when the operation did not watch the sign-in (a capture).
  std::optional<bool> login_detected() const noexcept { return login_detected_; }

 private:
  std::optional<bool> login_detected_;
};

}  // namespace amazon_rufus::domain
