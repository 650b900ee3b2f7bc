// The stream buffer behind the tool's standard error: the sink sees whole lines and whole
// UTF-8 characters only, however the text was written.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "os/line_buffer.hpp"

namespace {

std::vector<std::string> g_writes;
void record(std::string_view text) { g_writes.emplace_back(text); }

TEST(LineBuffer, HandsOnWholeLinesAndWholeCharacters) {
  g_writes.clear();
  os::LineBuffer buffer(record);
  std::ostream out(&buffer);
  const std::string line = "Chrome CDP 端点不可用: http://127.0.0.1:9222";
  for (char c : line) out.put(c);  // one byte at a time, as an unbuffered stream writes
  EXPECT_TRUE(g_writes.empty());
  out << "\n";
  out << "watch: 等待在浏览器中登录 (0s / 300s)\r" << std::flush;
  out << "no line end yet" << std::flush;
  EXPECT_EQ(g_writes,
            (std::vector<std::string>{line + "\n", "watch: 等待在浏览器中登录 (0s / 300s)\r",
                                      "no line end yet"}));

  // A flush in the middle of a character keeps its start back until the rest comes.
  g_writes.clear();
  const std::string han = "端";
  out << "a" << han.substr(0, 2) << std::flush;
  out << han.substr(2) << "\n";
  EXPECT_EQ(g_writes, (std::vector<std::string>{"a", han + "\n"}));
}

TEST(LineBuffer, CompletePrefixOfUtf8) {
  const std::string han = "端", emoji = "\xF0\x9F\x98\x80";
  const std::pair<std::string, std::size_t> rows[] = {
      {"", 0},
      {"abc", 3},
      {"a" + han, 4},
      {"a" + han.substr(0, 1), 1},
      {"a" + han.substr(0, 2), 1},
      {"a" + emoji.substr(0, 3), 1},
      {"a" + emoji, 5},
      {"a\x80", 2},  // a stray continuation byte waits for nothing
      {"a\xFF", 2},
  };
  for (const auto& [text, whole] : rows) {
    EXPECT_EQ(os::LineBuffer::complete_prefix(text), whole) << text;
  }
}

}  // namespace
