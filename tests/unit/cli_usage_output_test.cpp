#include <gtest/gtest.h>

#include <sstream>

#include "amazon_rufus/cli/commands.hpp"
#include "amazon_rufus/cli/errors.hpp"

namespace {

// A usage error quotes the bad value; what reaches stderr stays short and printable.
TEST(CliUsageOutput, BadValuesAreQuotedShortAndPrintable) {
  const std::string huge(100000, 'x');
  const std::string bad_utf8 = "U\xff\xfe\x1b[31m";
  const std::vector<std::vector<std::string>> runs = {
      {"amazon-rufus", "state", huge},
      {"amazon-rufus", "state", bad_utf8},
      {"amazon-rufus", "state", "US", "--timeout", huge},
      {"amazon-rufus", "state", "US", "--timeout", bad_utf8},
      {"amazon-rufus", "state", "US", huge},
      {"amazon-rufus", "state", "US", bad_utf8},
  };
  for (const auto& args : runs) {
    std::ostringstream out, err;
    mervik::cli::Io io{out, err};
    const int code = mervik::cli::main_entry(args, io, nullptr);
    EXPECT_EQ(code, 2);
    const std::string text = err.str();
    EXPECT_FALSE(text.empty());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 410u);
      for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line;
      EXPECT_EQ(line.find('\xff'), std::string::npos);
    }
  }
}

}  // namespace
