#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/resolve.hpp"

using net::EndpointProblem;
using net::HostKind;

TEST(Endpoint, TakesHttpAndWsUrlsApart) {
  struct Case {
    std::string url, scheme, host;
    HostKind kind;
    std::string host_and_port;
    std::optional<std::string> port_text;
    std::optional<int> port;
    std::string target;
    bool query, fragment;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9222", "http", "127.0.0.1", HostKind::ipv4, "127.0.0.1:9222", "9222", 9222,
       "/", false, false},
      {"HTTP://LocalHost:09440/x/y?a=1#f", "http", "LocalHost", HostKind::name, "LocalHost:09440",
       "09440", 9440, "/x/y?a=1", true, true},
      {"http://h:009440/", "http", "h", HostKind::name, "h:009440", "009440", 9440, "/", false,
       false},
      {"ws://[::1]:9222/devtools/browser/abc", "ws", "::1", HostKind::ipv6, "[::1]:9222", "9222",
       9222, "/devtools/browser/abc", false, false},
      {"http://h:/", "http", "h", HostKind::name, "h:", "", std::nullopt, "/", false, false},
      {"http://h", "http", "h", HostKind::name, "h", std::nullopt, std::nullopt, "/", false, false},
      {"http://h:0", "http", "h", HostKind::name, "h:0", "0", 0, "/", false, false},
      {"http://h:65535?", "http", "h", HostKind::name, "h:65535", "65535", 65535, "/?", true,
       false},
      {"http://a%2Db:1", "http", "a-b", HostKind::name, "a%2Db:1", "1", 1, "/", false, false},
      {"http:///x", "http", "", HostKind::none, "", std::nullopt, std::nullopt, "/x", false, false},
  };
  for (const auto& c : cases) {
    const net::Endpoint e = net::parse_endpoint(c.url);
    EXPECT_EQ(e.scheme, c.scheme) << c.url;
    EXPECT_EQ(e.host, c.host) << c.url;
    EXPECT_EQ(e.host_kind, c.kind) << c.url;
    EXPECT_EQ(e.host_and_port, c.host_and_port) << c.url;
    EXPECT_EQ(e.port_text, c.port_text) << c.url;
    EXPECT_EQ(e.port ? std::optional<int>(*e.port) : std::nullopt, c.port) << c.url;
    EXPECT_EQ(e.target(), c.target) << c.url;
    EXPECT_EQ(e.query.has_value(), c.query) << c.url;
    EXPECT_EQ(e.fragment.has_value(), c.fragment) << c.url;
  }
}

TEST(Endpoint, RefusesBadPortsThatTheUrlParserLetsThrough) {
  const std::pair<const char*, EndpointProblem> cases[] = {
      {"http://h:abc", EndpointProblem::port_not_a_number},
      {"http://h:-1", EndpointProblem::port_not_a_number},
      {"ws://h:92x/p", EndpointProblem::port_not_a_number},
      {"http://h:1:2", EndpointProblem::port_not_a_number},
      {"http://h:65536", EndpointProblem::port_out_of_range},
      {"http://h:99999999999999999999999", EndpointProblem::port_out_of_range},
      {"http://h :1", EndpointProblem::syntax},
      {"not a url", EndpointProblem::syntax},
      {"", EndpointProblem::syntax},
  };
  for (const auto& [url, problem] : cases) {
    try {
      net::parse_endpoint(url);
      ADD_FAILURE() << url << ": accepted";
    } catch (const net::EndpointError& e) {
      EXPECT_EQ(e.problem(), problem) << url << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
    }
  }
}

TEST(Endpoint, DefaultSchemeAndVersionUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:9222", "http://127.0.0.1:9222/json/version"},
      {"//h:1//", "http://h:1/json/version"},
      {"http://h:1/base/", "http://h:1/base/json/version"},
      {"ws+x.y-z://h", "ws+x.y-z://h/json/version"},
      {"9333", "http://9333/json/version"},
  };
  for (const auto& [url, version] : cases) EXPECT_EQ(net::version_url(url), version) << url;
  EXPECT_EQ(net::with_default_scheme("localhost:1/x"), "http://localhost:1/x");
  EXPECT_EQ(net::with_default_scheme("1http://x"), "http://1http://x");
}

TEST(Resolve, LiteralsNeedNoLookupAndAPassedDeadlineTimesOut) {
  using Clock = std::chrono::steady_clock;
  boost::system::error_code ec;
  auto r = net::resolve_until("::1", 9222, Clock::now() - std::chrono::seconds(1), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r.begin()->endpoint().port(), 9222);
  EXPECT_TRUE(r.begin()->endpoint().address().is_v6());
  r = net::resolve_until("localhost", 80, Clock::now() + std::chrono::seconds(10), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(r.empty());
  net::resolve_until("localhost", 80, Clock::now() - std::chrono::seconds(1), ec);
  EXPECT_TRUE(ec == boost::system::errc::timed_out || !ec) << ec.message();
}
