#pragma once

#include <string>

namespace mervik::cli {

// "mervik 0.1.0 (commit 0123abcd4567)\n"; the commit only when the build knew it.
std::string version_text();

}  // namespace mervik::cli
