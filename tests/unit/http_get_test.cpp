#include "net/http_get.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/loopback_http_server.hpp"

using namespace test_support;
using namespace std::chrono_literals;

TEST(HttpGet, ReturnsStatusAndBodyOfEveryAnswer) {
  for (int code : {200, 404, 500, 503}) {
    LoopbackHttpServer server(
        LoopbackHttpServer::status(code, "{\"n\":" + std::to_string(code) + "}"));
    auto r = net::http_get(server.url() + "/json/version?x=1", 2000ms);
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.body, "{\"n\":" + std::to_string(code) + "}");
    EXPECT_EQ(server.targets(), std::vector<std::string>{"/json/version?x=1"});
  }
}

TEST(HttpGet, ReadsAUrlWithoutSchemeAsPlainHttp) {
  LoopbackHttpServer server(LoopbackHttpServer::status(200));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(net::http_get("127.0.0.1:" + port + "/a", 2000ms).status, 200);
  EXPECT_EQ(net::http_get("localhost:" + port + "/b", 2000ms).status, 200);
  EXPECT_EQ(net::http_get("//127.0.0.1:" + port + "/c", 2000ms).status, 200);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(HttpGet, EveryFailureIsAnHttpClientErrorWithItsCode) {
  LoopbackHttpServer silent(LoopbackHttpServer::silent());
  LoopbackHttpServer closes(LoopbackHttpServer::close());
  LoopbackHttpServer garbage(LoopbackHttpServer::garbage());
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string name, url;
    std::optional<boost::system::errc::errc_t> expected;  // absent: any code
  };
  const Case cases[] = {
      {"refused", refused + "/json/version", boost::system::errc::connection_refused},
      {"never answers", silent.url() + "/json/version", boost::system::errc::timed_out},
      {"closed without answer", closes.url() + "/", std::nullopt},
      {"not http", garbage.url() + "/", std::nullopt},
      {"https", "https://127.0.0.1:1/", boost::system::errc::protocol_not_supported},
      {"ws", "ws://127.0.0.1:1/", boost::system::errc::protocol_not_supported},
      {"port out of range", "http://127.0.0.1:99999/", boost::system::errc::invalid_argument},
      {"not a URL", "http://exa mple/", std::nullopt},
      {"port not a number", "http://127.0.0.1:80abc/", boost::system::errc::invalid_argument},
      {"unresolvable host", "http://no-such-host.invalid:9222/", std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      net::http_get(c.url, 300ms);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const net::HttpClientError& e) {
      EXPECT_TRUE(e.code()) << c.name;
      if (c.expected) {
        EXPECT_TRUE(e.code() == *c.expected) << c.name << ": " << e.what();
      }
      EXPECT_NE(std::string(e.what()).find(c.url), std::string::npos) << c.name << ": " << e.what();
    }
  }
}
