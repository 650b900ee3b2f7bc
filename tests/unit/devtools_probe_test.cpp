#include <gtest/gtest.h>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/url_error.hpp"
#include "net/http_get.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/unit/service_fixture.hpp"

using namespace test_support;
using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::services::UrlError;
using Server = LoopbackHttpServer;

TEST(ResolveCdpPort, ReadsThePortOrDefaultsTo9222) {
  const std::pair<const char*, int> cases[] = {
      {"http://127.0.0.1:443", 443},
      {"http://127.0.0.1", 9222},
      {"http://127.0.0.1:0", 9222},
      {"http://127.0.0.1:/", 9222},
      {"http://localhost:9333/x/y", 9333},
      {"127.0.0.1:9333", 9333},
      {"localhost:9334", 9334},
      {"http://[::1]:9444/", 9444},
      {"ws://h:65535", 65535},
      {"http://h:09222", 9222},
  };
  ServiceFixture f;
  for (const auto& [url, port] : cases) EXPECT_EQ(f.service._resolve_cdp_port(url), port) << url;
}

TEST(ResolveCdpPort, APortOutsideTheRangeIsAUrlErrorNotTheDefault) {
  ServiceFixture f;
  for (const char* url : {"http://h:65536", "http://h:99999999999999999999999", "http://h:abc",
                          "http://h:-1", "http://h :1"}) {
    EXPECT_THROW(f.service._resolve_cdp_port(url), UrlError) << url;
  }
}

TEST(IsCdpAvailable, AnyAnswerBelow500CountsAndFailuresAreFalse) {
  for (auto [code, available] : {std::pair{200, true}, {404, true}, {500, false}, {503, false}}) {
    Server server(Server::status(code));
    ServiceFixture f;
    EXPECT_EQ(f.service._is_cdp_available(server.url()), available) << code;
  }
  ServiceFixture f;
  EXPECT_FALSE(f.service._is_cdp_available("http://127.0.0.1:" + std::to_string(closed_port())));
  Server garbage(Server::garbage());
  EXPECT_FALSE(f.service._is_cdp_available(garbage.url()));
  EXPECT_FALSE(f.service._is_cdp_available("https://127.0.0.1:1"));
}

TEST(IsCdpAvailable, AnEndpointThatNeverAnswersIsFalseAfterTheTimeOut) {
  Server silent(Server::silent());
  ServiceFixture f;
  EXPECT_FALSE(f.service._is_cdp_available(silent.url()));
}

TEST(IsCdpAvailable, RequestsJsonVersionBelowTheUrlWithoutTrailingSlashes) {
  Server server(Server::status(200));
  const std::string port = std::to_string(server.port());
  ServiceFixture f;
  for (const std::string& url : {server.url(), server.url() + "/", server.url() + "///",
                                 server.url() + "/base/", "127.0.0.1:" + port}) {
    EXPECT_TRUE(f.service._is_cdp_available(url)) << url;
  }
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/json/version", "/json/version", "/json/version",
                                      "/base/json/version", "/json/version"}));
}

TEST(WaitForCdp, ReturnsOnTheFirstAnswerBelow500) {
  Server server({Server::status(503), Server::status(500), Server::status(404)});
  ServiceFixture f;
  f.service._wait_for_cdp(server.url(), 10);
  EXPECT_EQ(server.targets().size(), 3u);
  EXPECT_EQ(f.clock->sleeps, (std::vector<double>{0.25, 0.25}));
}

TEST(WaitForCdp, LimitsBelowOneWaitOneSecondAndFailWithoutCause) {
  for (int limit : {1, 0, -5}) {
    Server server(Server::status(503));
    ServiceFixture f;
    const std::string url = server.url() + "/";
    try {
      f.service._wait_for_cdp(url, limit);
      ADD_FAILURE() << "no failure";
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_STREQ(e.what(), ("Chrome CDP 端点不可用: " + url).c_str());
      EXPECT_EQ(e.cause(), nullptr);
    }
    // Attempts at 0, 0.25, 0.5, 0.75 seconds, each followed by a pause.
    EXPECT_EQ(server.targets().size(), 4u) << limit;
    EXPECT_EQ(f.clock->sleeps.size(), 4u) << limit;
  }
}

TEST(WaitForCdp, TheCauseIsTheLastClientErrorEvenWhen500sFollowed) {
  Server server({Server::close(), Server::status(503)});
  ServiceFixture f;
  try {
    f.service._wait_for_cdp(server.url(), 2);
    ADD_FAILURE() << "no failure";
  } catch (const ChromeCdpUnavailableError& e) {
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_THROW(std::rethrow_exception(e.cause()), net::HttpClientError);
  }
  EXPECT_EQ(server.targets().size(), 8u);
}

TEST(WaitForCdp, ARefusedEndpointFailsWithTheRefusalAsCause) {
  ServiceFixture f;
  const std::string url = "127.0.0.1:" + std::to_string(closed_port());
  try {
    f.service._wait_for_cdp(url, 1);
    ADD_FAILURE() << "no failure";
  } catch (const ChromeCdpUnavailableError& e) {
    EXPECT_STREQ(e.what(), ("Chrome CDP 端点不可用: " + url).c_str());
    try {
      std::rethrow_exception(e.cause());
    } catch (const net::HttpClientError& cause) {
      EXPECT_TRUE(cause.code() == boost::system::errc::connection_refused) << cause.what();
    }
  }
}
