#include "amazon_rufus/cli/version.hpp"

#include "amazon_rufus/cli/build_commit.hpp"  // generated at build time

#ifndef MERVIK_VERSION
#define MERVIK_VERSION "unknown"
#endif

namespace mervik::cli {

std::string version_text() {
  std::string text = std::string("mervik ") + MERVIK_VERSION;
  const std::string commit = MERVIK_BUILD_COMMIT;
  text += commit.empty() ? " (unknown commit)" : " (commit " + commit + ")";
  return text + "\n";
}

}  // namespace mervik::cli
