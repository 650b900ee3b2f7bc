#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <sstream>

#include "amazon_rufus/cli/output.hpp"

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

}  // namespace
