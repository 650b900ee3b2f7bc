// storage_state against a real headless Chromium.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <ctime>
#include <optional>

#include "automation/errors.hpp"
#include "tests/cdp/cdp_env.hpp"

namespace {

using StorageState = cdp_test::BrowserTest;

namespace json = boost::json;
using cdp_test::marketplace;

const json::object* cookie_named(const json::value& state, const std::string& name) {
  for (const auto& c : state.at("cookies").as_array()) {
    if (c.at("name") == json::string_view(name)) return &c.as_object();
  }
  return nullptr;
}

std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// The browser's own cookie of that name in the context, as Storage.getCookies gives it.
std::optional<json::object> browser_cookie_named(automation::CdpSession& session,
                                                 const std::string& context_id,
                                                 const std::string& name) {
  const json::value reply = session.send("Storage.getCookies", {{"browserContextId", context_id}});
  for (const auto& c : reply.at("cookies").as_array()) {
    if (c.at("name") == json::string_view(name)) return c.as_object();
  }
  return std::nullopt;
}

enum class PartitionForm { object, site_text, refused };

// Sets the cookie "partitioned" in the form of key this browser takes: an object from
// about 126 on, the top-level site as text before. The browser's refusal of the object
// form is what tells; a browser without partitioned cookies (110) refuses both.
PartitionForm set_partitioned_cookie(automation::CdpSession& session,
                                     const std::string& context_id) {
  auto cookie = [](json::value key) {
    return json::object{{"name", "partitioned"},
                        {"value", "4"},
                        {"domain", "127.0.0.1"},
                        {"path", "/"},
                        {"secure", true},
                        {"sameSite", "None"},
                        {"partitionKey", std::move(key)}};
  };
  const json::object as_object{{"topLevelSite", "https://example.com"},
                               {"hasCrossSiteAncestor", false}};
  try {
    session.send("Storage.setCookies",
                 {{"cookies", json::array{cookie(as_object)}}, {"browserContextId", context_id}});
    return PartitionForm::object;
  } catch (const automation::ProtocolError& e) {
    if (std::string(e.what()).find("partitionKey") == std::string::npos) throw;
  }
  try {
    session.send("Storage.setCookies", {{"cookies", json::array{cookie("https://example.com")}},
                                        {"browserContextId", context_id}});
  } catch (const automation::ProtocolError&) {
    return PartitionForm::refused;
  }
  return PartitionForm::site_text;
}

TEST_F(StorageState, CookiesInTheStorageStateForm) {
  auto page = new_page();
  page->goto_(marketplace().sign_in_url());  // Set-Cookie without SameSite

  // Chromium caps expiry at 400 days; stay well inside.
  const double expires = static_cast<double>(std::time(nullptr) + 10 * 86400);
  auto session = browser()->new_browser_cdp_session();
  json::array set{
      json::object{{"name", "strict"},
                   {"value", "1"},
                   {"domain", "127.0.0.1"},
                   {"path", "/"},
                   {"sameSite", "Strict"},
                   {"expires", expires}},
      json::object{{"name", "none"},
                   {"value", "2"},
                   {"domain", "127.0.0.1"},
                   {"path", "/"},
                   {"sameSite", "None"},
                   {"secure", true}},
      json::object{{"name", "pathed"},
                   {"value", "3"},
                   {"domain", "127.0.0.1"},
                   {"path", "/dp"},
                   {"sameSite", "Lax"}},
  };
  session->send("Storage.setCookies", {{"cookies", set}, {"browserContextId", context()->id()}});

  const json::value state = context()->storage_state();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(keys_of(state.as_object()), (std::vector<std::string>{"cookies", "origins"}));

  const json::object* at_main = cookie_named(state, "at-main");
  ASSERT_NE(at_main, nullptr) << json::serialize(state);
  EXPECT_EQ(keys_of(*at_main),
            (std::vector<std::string>{"name", "value", "domain", "path", "expires", "httpOnly",
                                      "secure", "sameSite"}));
  EXPECT_EQ(at_main->at("value").as_string(), marketplace().cookie_value());
  EXPECT_EQ(at_main->at("domain"), "127.0.0.1");
  EXPECT_EQ(at_main->at("expires"), -1);
  EXPECT_EQ(at_main->at("httpOnly"), true);
  EXPECT_EQ(at_main->at("sameSite"), "Lax");  // none given

  struct Expect {
    std::string name, same_site, path;
    bool secure;
  } expected[] = {{"strict", "Strict", "/", false},
                  {"none", "None", "/", true},
                  {"pathed", "Lax", "/dp", false}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const json::object* ck = cookie_named(state, e.name);
    ASSERT_NE(ck, nullptr);
    EXPECT_EQ(ck->at("sameSite").as_string(), e.same_site);
    EXPECT_EQ(ck->at("path").as_string(), e.path);
    EXPECT_EQ(ck->at("secure"), e.secure);
    EXPECT_EQ(ck->at("httpOnly"), false);
  }
  EXPECT_NEAR(cookie_named(state, "strict")->at("expires").to_number<double>(), expires, 1.0);

  // Cookies of other contexts stay out.
  cdp_test::Connected other;
  EXPECT_EQ(cookie_named(other.context->storage_state(), "at-main"), nullptr);
}

// 121 and before send the key as the top-level site's text, later versions as an object;
// both come out as the same site.
TEST_F(StorageState, APartitionKeyInEitherFormGivesTheTopLevelSite) {
  auto session = browser()->new_browser_cdp_session();
  const PartitionForm form = set_partitioned_cookie(*session, context()->id());
  if (form == PartitionForm::refused) {
    ASSERT_FALSE(browser_cookie_named(*session, context()->id(), "partitioned"));
    GTEST_SKIP() << cdp_test::browser_version(*browser())
                 << " stores no partitioned cookie: nothing to turn into a storage state";
  }
  const json::value state = context()->storage_state();
  const json::object* part = cookie_named(state, "partitioned");
  ASSERT_NE(part, nullptr) << json::serialize(state);
  EXPECT_EQ(part->at("partitionKey"), "https://example.com");
  if (form == PartitionForm::object) {
    EXPECT_EQ(part->at("_crHasCrossSiteAncestor"), false);
  } else {
    EXPECT_FALSE(part->contains("_crHasCrossSiteAncestor")) << json::serialize(*part);
  }
}

// 110 and 121 still send sameParty; it is no field of the storage-state form.
TEST_F(StorageState, CookieFieldsOfOlderBrowsersStayOut) {
  auto page = new_page();
  page->goto_(marketplace().sign_in_url());
  auto session = browser()->new_browser_cdp_session();
  const auto raw = browser_cookie_named(*session, context()->id(), "at-main");
  ASSERT_TRUE(raw.has_value());
  if (!raw->contains("sameParty")) {
    GTEST_SKIP() << cdp_test::browser_version(*browser()) << " sends no sameParty on cookies";
  }
  const json::value state = context()->storage_state();
  const json::object* at_main = cookie_named(state, "at-main");
  ASSERT_NE(at_main, nullptr) << json::serialize(state);
  EXPECT_EQ(keys_of(*at_main),
            (std::vector<std::string>{"name", "value", "domain", "path", "expires", "httpOnly",
                                      "secure", "sameSite"}));
}

TEST_F(StorageState, LocalStoragePerOriginOfOpenPages) {
  auto blank = new_page();  // about:blank: no origin
  auto stored = new_page();
  stored->goto_(marketplace().storage_url());
  auto same_origin = new_page();
  same_origin->goto_(marketplace().home_url());
  auto other_origin = new_page();
  other_origin->goto_(marketplace().cross_site_origin() + "/");  // nothing stored there

  const json::value state = context()->storage_state();
  const json::array expected{json::object{
      {"origin", marketplace().origin()},
      {"localStorage",
       json::array{
           json::object{{"name", "fixture-key"}, {"value", "fixture-value"}},
           json::object{{"name", "fixture-unicode"}, {"value", "k\xC3\xA4se \xE2\x9C\x93"}}}}}};
  EXPECT_EQ(state.at("origins"), expected) << json::serialize(state);
}

}  // namespace
