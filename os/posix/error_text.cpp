#include "os/error_text.hpp"

namespace os {

// System error codes are errno values on POSIX.
std::error_code portable_error(const std::error_code& code) {
  if (code.category() == std::system_category()) return {code.value(), std::generic_category()};
  return code;
}

std::string error_text(const std::error_code& code) { return code.message(); }

}  // namespace os
