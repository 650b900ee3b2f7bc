#pragma once

#include <stdexcept>
#include <string>

namespace amazon_rufus::services {

// A URL the service had to take apart (the port of a CDP URL) could not be read.
class UrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace amazon_rufus::services
