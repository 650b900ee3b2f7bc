#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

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

// A page answered nothing within the time given (busy, frozen or held by a dialog), while
// the browser itself still answers.
class PageUnresponsiveError : public TimeoutError {
 public:
  using TimeoutError::TimeoutError;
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
  // An error reply to `method`: the protocol's code and message, as the browser sent them.
  ProtocolError(const std::string& what, std::string method, std::int64_t code, std::string message)
      : Error(what), method_(std::move(method)), code_(code), message_(std::move(message)) {}

  // Empty, 0 and empty when the error is not an error reply.
  const std::string& method() const { return method_; }
  std::int64_t code() const { return code_; }
  const std::string& protocol_message() const { return message_; }

 private:
  std::string method_;
  std::int64_t code_ = 0;
  std::string message_;
};

// The handle does not offer the operation (an optional operation of the interface).
class NotSupportedError : public Error {
 public:
  using Error::Error;
};

// Work stopped because the user asked to stop (Ctrl-C, SIGTERM): a client call, or a wait
// of the tool's own. Not an Error:
// whatever handles the failures of a call must let it through, so that the operation
// ends at once.
class InterruptedError : public std::runtime_error {
 public:
  InterruptedError() : std::runtime_error("interrupted") {}
  using std::runtime_error::runtime_error;
};

}  // namespace automation
