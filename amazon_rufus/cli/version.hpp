#pragma once

#include <string>

namespace mervik::cli {

// "mervik 0.1.0 (commit 0123abcd4567)\n", or "(unknown commit)" when the build did not know it.
std::string version_text();

}  // namespace mervik::cli
