#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <sstream>

#include "amazon_rufus/cli/output.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

TEST(CliOutput, PrettyJsonKeepsKeyOrderAndValues) {
  auto value = boost::json::parse(
      R"({"storage_state":{"cookies":[{"name":"at-main","value":"x\"y\u00e9"}],"origins":[]},)"
      R"("seed_request":{"z":1,"a":[1,2.5,null,true,{}]},"login_detected":false})");
  std::string text = mervik::cli::pretty_json(value);
  EXPECT_EQ(boost::json::parse(text), value);
  EXPECT_LT(text.find("storage_state"), text.find("seed_request"));
  EXPECT_LT(text.find("\"z\""), text.find("\"a\""));
  EXPECT_NE(text.find("\n  \"seed_request\": {\n    \"z\": 1,"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

// A value handed over is taken apart while it is written; the text is the same as its
// copy's, large values (past the points where freed memory is given back) included.
TEST(CliOutput, AValueHandedOverIsWrittenAsItsCopyWouldBe) {
  boost::json::array cookies;
  for (int i = 0; i < 1500; ++i) {
    cookies.push_back(
        boost::json::object{{"name", "c" + std::to_string(i)},
                            {"value", std::string(4000, static_cast<char>('a' + i % 26))},
                            {"httpOnly", i % 2 == 0}});
  }
  const boost::json::value cases[] = {
      nullptr,
      "text",
      boost::json::parse(R"({"a":{},"b":[],"c":[[],{"d":[1,{"e":null}]}],"f":"\u00e9"})"),
      // A lone surrogate kept in its three-byte form, written back as its escape.
      boost::json::object{{"origins", boost::json::array{boost::json::string("x\xED\xA0\x80y")}}},
      boost::json::object{{"cookies", cookies}, {"origins", boost::json::array{}}},
  };
  for (const auto& value : cases) {
    std::ostringstream out, err;
    mervik::cli::Io io{out, err};
    boost::json::value copy = value;
    mervik::cli::emit_json(std::move(copy), std::nullopt, io);
    EXPECT_EQ(out.str(), mervik::cli::pretty_json(value));
  }
}

// A file that cannot be written after the capture: its content goes to stdout, the other
// outputs are still written, and one line names what failed.
TEST(CliOutput, AFailedFileIsPrintedOnStdoutAndTheOthersStillWritten) {
  test_support::TempDir dir;
  std::ostringstream out, err;
  mervik::cli::Io io{out, err};
  const std::string state = (dir.path() / "state.json").string();
  try {
    mervik::cli::deliver({{"/dev/full", "{\"result\": 1}\n"}, {state, "{\"state\": 2}\n"}}, io);
    ADD_FAILURE() << "no failure reported";
  } catch (const mervik::cli::OutputError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot write '/dev/full': No space left on device; printed on standard output "
              "instead");
  }
  EXPECT_EQ(out.str(), "{\"result\": 1}\n");
  EXPECT_EQ(test_support::read_file(state), "{\"state\": 2}\n");

  // When stdout fails as well, both failures are named.
  out.setstate(std::ios::badbit);
  try {
    mervik::cli::deliver({{"/dev/full", "x"}}, io);
    ADD_FAILURE() << "no failure reported";
  } catch (const mervik::cli::OutputError& e) {
    EXPECT_NE(std::string(e.what()).find("; cannot write to standard output"), std::string::npos)
        << e.what();
  }
}

}  // namespace
