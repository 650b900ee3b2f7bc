// evaluate against a real headless Chromium.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cmath>

#include "automation/errors.hpp"
#include "tests/cdp/cdp_env.hpp"

namespace {

using Evaluate = cdp_test::BrowserTest;

namespace json = boost::json;

TEST_F(Evaluate, Values) {
  auto page = new_page();
  struct Case {
    std::string script;
    std::string json;
  } cases[] = {
      {"() => 1 + 1", "2"},
      {"() => 'k\\u00e4se'", "\"k\xC3\xA4se\""},
      {"() => ({a: [1, null, true], b: {c: 'd'}})", R"({"a":[1,null,true],"b":{"c":"d"}})"},
      {"() => undefined", "null"},
      {"() => null", "null"},
      {"async () => { await new Promise(r => setTimeout(r, 50)); return 'late'; }", "\"late\""},
      {"function () { return 7; }", "7"},
      {"() => 3 // a trailing comment", "3"},
      {"() => 12345678901234567890n", "\"12345678901234567890n\""},
      {"() => new Date(0)", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(json::serialize(page->evaluate(c.script)), c.json);
  }
  const json::value nan = page->evaluate("() => NaN");
  ASSERT_TRUE(nan.is_double());
  EXPECT_TRUE(std::isnan(nan.as_double()));
  EXPECT_TRUE(std::signbit(page->evaluate("() => -0").as_double()));
}

TEST_F(Evaluate, ExceptionsBecomeErrorsWithTheirDescription) {
  auto page = new_page();
  struct Case {
    std::string script;
    std::string starts_with;
  } cases[] = {
      {"() => { throw new Error('boom'); }", "Error: boom\n    at "},
      {"() => { throw 'str'; }", "str"},
      {"async () => { throw new TypeError('late'); }", "TypeError: late"},
      {"() => {", "SyntaxError"},
      {"() => window", "Object reference chain is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    try {
      page->evaluate(c.script);
      ADD_FAILURE() << "no error";
    } catch (const automation::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.starts_with), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(page->evaluate("() => 'still fine'"), "still fine");
}

TEST_F(Evaluate, ANavigationDuringTheCallFailsIt) {
  auto page = new_page();
  page->goto_(cdp_test::marketplace().home_url());
  EXPECT_THROW(page->evaluate("() => { location.href = '/?next'; return new Promise(() => {}); }"),
               automation::Error);
  EXPECT_EQ(page->evaluate("() => 1"), 1);
}

TEST_F(Evaluate, OpeningAPopupReturnsAndThePopupIsReported) {
  std::vector<std::shared_ptr<automation::Page>> opened;
  context()->on("page", [&](const std::shared_ptr<automation::Page>& p) { opened.push_back(p); });
  auto page = new_page();
  page->goto_(cdp_test::marketplace().popup_opener_url());
  EXPECT_EQ(page->evaluate("() => openPopup()"), true);
  ASSERT_EQ(opened.size(), 2u);  // the opener, then the pop-up
  auto popup = opened[1];
  EXPECT_TRUE(cdp_test::wait_for(
      *popup, [&] { return popup->url() == cdp_test::marketplace().popup_url(); }));
  EXPECT_EQ(context()->pages()->size(), 2u);
}

}  // namespace
