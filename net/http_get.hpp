#pragma once

// One blocking HTTP GET with a time-out that bounds the whole exchange (resolve,
// connect, write, read). Used to probe the DevTools endpoint and to read /json/version.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "net/endpoint.hpp"

namespace net {

// Any failure of the request: refused, timed out, a broken answer, an unsupported scheme,
// a host that does not resolve. Carries the underlying error code.
class HttpClientError : public std::runtime_error {
 public:
  HttpClientError(const std::string& message, boost::system::error_code code,
                  bool held_by_another_program = false)
      : std::runtime_error(message), code_(code), held_(held_by_another_program) {}
  boost::system::error_code code() const noexcept { return code_; }
  // Something accepted the connection, then sent no answer in time or one that is not
  // HTTP: a program holds the address that is no HTTP server (a refused, reset or closed
  // connection is not).
  bool held_by_another_program() const noexcept { return held_; }

 private:
  boost::system::error_code code_;
  bool held_ = false;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// GET `url` (plain http only, read with with_default_scheme; redirects are not followed). `timeout`
// bounds everything from name resolution to the last byte of the answer. Any failure is an
// HttpClientError; bodies longer than `max_body` bytes are one too.
HttpResponse http_get(const std::string& url, std::chrono::milliseconds timeout,
                      std::size_t max_body = 1 << 20);

}  // namespace net
