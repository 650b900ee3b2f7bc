#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace amazon_rufus::domain {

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
};

}  // namespace amazon_rufus::domain
