// The fixture marketplace over raw loopback HTTP: routes, sign-in cookies, keep-alive,
// concurrency and shutdown with connections still open.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixture/marketplace.hpp"

namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One keep-alive connection with blocking calls bounded by a socket time-out.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(http::verb verb, const std::string& target, const std::string& cookie = {},
            const std::string& body = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(socket_, req);
  }

  http::response<http::string_body> receive() {
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res;
  }

  http::response<http::string_body> get(const std::string& target, const std::string& cookie = {}) {
    send(http::verb::get, target, cookie);
    return receive();
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string nav_text(const std::string& html) {
  const auto start = html.find("<div id=\"nav-tools\">");
  const auto end = html.find("</div>", start);
  return start == std::string::npos ? std::string{} : html.substr(start, end - start);
}

}  // namespace

TEST(FixtureMarketplace, AccountAreaFollowsTheAtMainCookie) {
  fixture::Marketplace market;
  Connection c(market.port());
  struct Case {
    std::string cookie;
    bool signed_in;
  };
  const Case cases[] = {
      {"", false},           {"sso-state-main=1", false}, {"xat-main=1", false},
      {"at-main=abc", true}, {"a=1; at-main=abc", true},
  };
  for (const auto& k : cases) {
    const auto res = c.get("/", k.cookie);
    ASSERT_EQ(res.result_int(), 200) << k.cookie;
    const std::string nav = nav_text(res.body());
    EXPECT_EQ(nav.find("Hello, Ada") != std::string::npos, k.signed_in) << k.cookie << nav;
    EXPECT_EQ(nav.find("Hello, sign in") != std::string::npos, !k.signed_in) << k.cookie << nav;
  }
}

TEST(FixtureMarketplace, SignInSetsBothCookiesAndRedirectsHome) {
  fixture::Marketplace market;
  Connection c(market.port());
  const auto res = c.get("/ap/signin");
  EXPECT_EQ(res.result_int(), 302);
  EXPECT_EQ(res[http::field::location], "/");
  std::vector<std::string> cookies;
  for (const auto& f : res) {
    if (f.name() == http::field::set_cookie) cookies.emplace_back(f.value());
  }
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "at-main=" + market.cookie_value() + "; Path=/; HttpOnly");
  EXPECT_TRUE(cookies[1].starts_with("sso-state-main=")) << cookies[1];
  EXPECT_NE(cookies[1].find("; Path=/"), std::string::npos);
  EXPECT_NE(market.cookie_value(), fixture::Marketplace().cookie_value());
}

TEST(FixtureMarketplace, SignInDelayComesFromOptionsOrQueryAndOddValuesMeanNever) {
  struct Case {
    double option;
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {-1, "/", "var delayMs = -1;"},
      {0.25, "/", "var delayMs = 250;"},
      {std::nan(""), "/", "var delayMs = -1;"},
      {1e300, "/", "var delayMs = 86400000;"},
      {-1, "/?auto_sign_in=1.5", "var delayMs = 1500;"},
      {2, "/?auto_sign_in=-1", "var delayMs = -1;"},
      {2, "/?auto_sign_in=abc", "var delayMs = 2000;"},
      {2, "/?auto_sign_in=nan", "var delayMs = 2000;"},
  };
  for (const auto& k : cases) {
    fixture::Marketplace market({.auto_sign_in_after_seconds = k.option});
    Connection c(market.port());
    EXPECT_NE(c.get(k.target).body().find(k.expected), std::string::npos)
        << k.option << " " << k.target;
  }
}

TEST(FixtureMarketplace, ProductPageScriptCarriesItsSettingsAndRejectsOddAsins) {
  fixture::Marketplace market({.tab_id = "t</script><b>", .requests_before_streaming = 3});
  Connection c(market.port());
  const auto page = c.get("/dp/B0TEST0001");
  ASSERT_EQ(page.result_int(), 200);
  const std::string& html = page.body();
  EXPECT_NE(html.find("var before = 3, delayMs = 0;"), std::string::npos);
  EXPECT_NE(html.find("\"B0TEST0001\""), std::string::npos);
  // The tab id is script data, never markup.
  EXPECT_EQ(html.find("t</script>"), std::string::npos);
  EXPECT_NE(html.find("\"t\\u003c/script\\u003e\\u003cb\\u003e\""), std::string::npos);
  EXPECT_NE(c.get("/dp/B0TEST0001?requests=2000").body().find("var before = 2000,"),
            std::string::npos);

  for (const char* bad : {"/dp/", "/dp/B0%3Cx", "/dp/a/b", "/nowhere"}) {
    EXPECT_EQ(c.get(bad).result_int(), 404) << bad;
  }
}

TEST(FixtureMarketplace, RecordsStreamingPostsAndAnswersChunked) {
  fixture::Marketplace market;
  Connection c(market.port());
  c.send(http::verb::post, "/rufus/cl/streaming?tabId=fixture-tab-1&asin=B0X", "at-main=v",
         R"({"tabId":"fixture-tab-1"})");
  const auto res = c.receive();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.chunked());
  EXPECT_FALSE(res.body().empty());

  const auto seen = market.streaming_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/rufus/cl/streaming?tabId=fixture-tab-1&asin=B0X");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].cookie, "at-main=v");
  EXPECT_EQ(boost::json::parse(seen[0].body).at("tabId"), "fixture-tab-1");
}

TEST(FixtureMarketplace, ServesManyKeptAliveConnectionsAtOnce) {
  fixture::Marketplace market;
  // A page that never completes must not hold up anyone else.
  Connection stuck(market.port());
  stuck.send(http::verb::get, "/slow");

  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < 40; ++i) conns.push_back(std::make_unique<Connection>(market.port()));
  for (int round = 0; round < 3; ++round) {
    for (auto& c : conns) c->send(http::verb::get, "/api/ping");
    for (auto& c : conns) {
      const auto res = c->receive();
      ASSERT_EQ(res.result_int(), 200);
      EXPECT_TRUE(res.keep_alive());
    }
  }
  EXPECT_EQ(market.requests_served(), 1u + 40u * 3u);

  Connection timed(market.port());
  EXPECT_NE(timed.get("/slow?ms=100").body().find("done."), std::string::npos);
  // Leaving scope stops the server with `stuck` and the others still connected.
}
