#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "tests/unit/service_fixture.hpp"

using namespace test_support;
namespace json = boost::json;

namespace {

struct LoginDetection : ::testing::Test {
  ServiceFixture f;
  std::shared_ptr<FakeContext> ctx = std::make_shared<FakeContext>(f.client.log, "ctx");

  void set_cookies(json::array cookies) { ctx->state = json::object{{"cookies", cookies}}; }

  std::shared_ptr<FakePage> page_with_nav(const std::string& name, json::value nav) {
    auto p = std::make_shared<FakePage>(f.client.log, name);
    p->on_evaluate = [nav](FakePage&, const std::string&) { return nav; };
    return p;
  }

  bool logged_in(const automation::PageList& pages,
                 const std::string& url = "https://www.amazon.com/") {
    return f.service._is_marketplace_logged_in(ctx, pages, url);
  }
};

json::object cookie(const std::string& name, const std::string& domain) {
  return {{"name", name}, {"value", "v"}, {"domain", domain}, {"path", "/"}};
}

TEST_F(LoginDetection, CookieNameAndDomainRules) {
  struct Case {
    std::string url;
    json::value cookie;
    bool match;
  };
  const Case cases[] = {
      {"https://www.amazon.com/", cookie("at-main", "www.amazon.com"), true},
      {"https://www.amazon.com/", cookie("at-main", ".amazon.com"), true},
      {"https://www.amazon.com/", cookie("sso-state-main", "amazon.com"), true},
      {"https://www.amazon.com/", cookie("AT-MAIN", "..Amazon.COM"), true},
      {"https://www.amazon.com/", cookie(" at-main ", " .amazon.com\t"), true},
      {"https://WWW.Amazon.com:8443/x", cookie("at-main", "amazon.com"), true},
      {"https://user:pw@www.amazon.com/", cookie("at-main", "amazon.com"), true},
      {"https://www.amazon.com/s?k=usb c|hub", cookie("at-main", "amazon.com"), true},
      // The host merely ends in the domain's letters.
      {"https://www.notamazon.com/", cookie("at-main", "amazon.com"), false},
      // The cookie is for a sub-domain of the host.
      {"https://amazon.com/", cookie("at-main", "www.amazon.com"), false},
      {"https://www.amazon.com/", cookie("at-main", ""), false},
      {"https://www.amazon.com/", cookie("at-main", "..."), false},
      {"https://www.amazon.com/", json::object{{"name", "at-main"}}, false},
      {"https://www.amazon.com/", cookie("session-id", "amazon.com"), false},
      {"https://www.amazon.com/", cookie("at-main-x", "amazon.com"), false},
      {"https://www.amazon.com/", json::string("at-main"), false},  // not a mapping
      // No host: no cookie can count.
      {"www.amazon.com", cookie("at-main", "www.amazon.com"), false},
      {"", cookie("at-main", "amazon.com"), false},
  };
  for (const auto& c : cases) {
    set_cookies(json::array{json::object{{"name", "x"}}, c.cookie});
    EXPECT_EQ(f.service._has_marketplace_login_cookie(ctx, c.url), c.match)
        << c.url << " " << json::serialize(c.cookie);
  }
}

TEST_F(LoginDetection, StorageStatesWithoutUsableCookies) {
  const json::value states[] = {json::array{}, json::string("x"), json::object{},
                                json::object{{"cookies", "at-main"}}, nullptr};
  for (const auto& s : states) {
    ctx->state = s;
    EXPECT_FALSE(f.service._has_marketplace_login_cookie(ctx, "https://www.amazon.com/"))
        << json::serialize(s);
  }
}

TEST_F(LoginDetection, StorageStateIsReadAfreshEachCall) {
  set_cookies({});
  EXPECT_FALSE(logged_in({}));
  set_cookies({cookie("at-main", ".amazon.com")});
  EXPECT_TRUE(logged_in({}));
  EXPECT_EQ(f.client.log->count("ctx.storage_state"), 2);
}

TEST_F(LoginDetection, FailingStorageStatePassesThrough) {
  ctx->on_storage_state = [](FakeContext&) -> json::value {
    throw automation::TargetClosedError("gone");
  };
  EXPECT_THROW(logged_in({}), automation::TargetClosedError);
}

TEST_F(LoginDetection, CookieWinsWithoutReadingPages) {
  set_cookies({cookie("at-main", ".amazon.com")});
  auto p = page_with_nav("p", "Hello, sign in");
  EXPECT_TRUE(logged_in({p}));
  EXPECT_FALSE(f.client.log->has("p.evaluate"));
}

TEST_F(LoginDetection, PageTextsDecideInOrderUntilOneReadsSignedIn) {
  auto signed_out = page_with_nav("out", "Hello, Sign In\nAccount & Lists");
  auto unreadable = page_with_nav("bad", "");
  unreadable->on_evaluate = [](FakePage&, const std::string&) -> json::value {
    throw automation::Error("Execution context was destroyed");
  };
  auto no_eval = page_with_nav("noeval", "Hello, Ada");
  no_eval->offers_evaluate = false;
  auto empty = page_with_nav("empty", "");
  auto null_text = page_with_nav("null", nullptr);
  auto signed_in = page_with_nav("in", "Hello, Ada\nAccount & Lists");
  auto after = page_with_nav("after", "Hello, Ada");

  EXPECT_TRUE(logged_in({signed_out, unreadable, no_eval, empty, null_text, signed_in, after}));
  const auto& calls = f.client.log->calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "after.evaluate"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "noeval.evaluate"), 0);
  EXPECT_TRUE(f.client.log->has("out.evaluate"));

  EXPECT_FALSE(logged_in({signed_out, unreadable, no_eval, empty, null_text}));
  EXPECT_FALSE(logged_in({}));
}

TEST_F(LoginDetection, AnInterruptOfTheScriptEndsTheCheckAtOnce) {
  auto interrupted = page_with_nav("stop", "");
  interrupted->on_evaluate = [](FakePage&, const std::string&) -> json::value {
    throw automation::InterruptedError("interrupted");
  };
  auto after = page_with_nav("after", "Hello, Ada");
  EXPECT_THROW(logged_in({interrupted, after}), automation::InterruptedError);
  EXPECT_FALSE(f.client.log->has("after.evaluate"));
}

TEST_F(LoginDetection, WithoutAHostOnlyPageTextsDecide) {
  set_cookies({cookie("at-main", "amazon.com")});
  EXPECT_FALSE(logged_in({}, "not a url"));
  EXPECT_TRUE(logged_in({page_with_nav("p", "Hello, Ada")}, "not a url"));
}

TEST_F(LoginDetection, AccountTextJudgement) {
  struct Case {
    std::string nav;
    bool signed_in;
  };
  const Case cases[] = {
      {"Hello, sign in\nAccount & Lists", false},
      {"  HELLO, SIGN IN  ", false},
      {"Bonjour, Identifiez-vous — Connexion", false},
      {"Hola, IDENTIFÍCATE", false},  // the accented capital folds
      {"Hola, identificate", false},
      {"Hola, Iniciar sesión", false},
      {"Hola, iniciar sesion", true},  // accent required
      {"Hallo, Anmelden", false},
      {"您好，登录", false},
      {"こんにちは, ログイン", false},
      {"Hello, Loginov", false},  // a marker inside a longer word still counts
      {"Hello, Ada\nAccount & Lists\nReturns & Orders", true},
      {"   \n\t ", true},  // blank but not empty: no marker
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logged_in({page_with_nav("p", json::string(c.nav))}), c.signed_in) << c.nav;
  }
}

TEST_F(LoginDetection, MarkersAreMatchedExactly) {
  const auto& s = f.service;
  EXPECT_TRUE(s._looks_like_signed_out_text("xsigninx"));
  EXPECT_TRUE(s._looks_like_signed_out_text("se connecter"));
  EXPECT_TRUE(s._looks_like_signed_out_text("サインイン"));
  EXPECT_TRUE(s._looks_like_signed_out_text("登入"));
  EXPECT_TRUE(s._looks_like_signed_out_text("einloggen"));
  EXPECT_TRUE(s._looks_like_signed_out_text("identificarse"));
  EXPECT_FALSE(s._looks_like_signed_out_text("Sign In"));  // no folding of its own
  EXPECT_FALSE(s._looks_like_signed_out_text("sign-in"));
  EXPECT_FALSE(s._looks_like_signed_out_text(""));
}

}  // namespace
