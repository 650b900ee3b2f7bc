#pragma once

#include <stdexcept>
#include <string>

namespace automation {

// Every failure of the automation client.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call did not finish within its time limit.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// The page, context or browser went away (tab closed, browser exited, socket dropped).
class TargetClosedError : public Error {
 public:
  using Error::Error;
};

// The browser answered a command with an error, or sent something we cannot read.
class ProtocolError : public Error {
 public:
  using Error::Error;
};

// The handle does not offer the operation (an optional operation of the interface).
class NotSupportedError : public Error {
 public:
  using Error::Error;
};

}  // namespace automation
