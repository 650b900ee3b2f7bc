#include <gtest/gtest.h>

#include <system_error>

#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "automation/errors.hpp"
#include "net/http_get.hpp"

namespace {

using amazon_rufus::domain::ChromeCdpUnavailableError;
using amazon_rufus::domain::SeedRequestNotCapturedError;
using mervik::cli::describe_failure;
using mervik::cli::exit_code_for;
using mervik::cli::safe_line;

TEST(CliErrors, ExitCodeFollowsTheErrorType) {
  struct Case {
    std::exception_ptr error;
    int code;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(ChromeCdpUnavailableError("Chrome CDP 端点不可用: x")), 3},
      {std::make_exception_ptr(SeedRequestNotCapturedError("未捕获")), 4},
      {std::make_exception_ptr(mervik::cli::UsageError("bad")), 2},
      {std::make_exception_ptr(automation::InterruptedError()), 130},
      {std::make_exception_ptr(automation::TimeoutError("Timeout 30000ms exceeded.")), 3},
      {std::make_exception_ptr(automation::TargetClosedError("Target page ... closed")), 3},
      {std::make_exception_ptr(automation::ProtocolError("Cannot navigate to invalid URL")), 1},
      {std::make_exception_ptr(automation::Error("net::ERR_CONNECTION_REFUSED at u")), 1},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))), 1},
      {std::make_exception_ptr(42), 1},
      {nullptr, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(exit_code_for(cases[i].error), cases[i].code) << i;
}

TEST(CliErrors, ABrowserThatFailsIsToldInOneLineWithTheClientsTextAsCause) {
  struct Case {
    std::exception_ptr error;
    std::string starts;
  };
  const Case cases[] = {
      {std::make_exception_ptr(automation::TargetClosedError(
           "Target page, context or browser has been closed (End of file)")),
       "与 Chrome/Edge 的连接已断开"},
      {std::make_exception_ptr(automation::TimeoutError("Target.createTarget: no reply")),
       "Chrome/Edge 没有在限定时间内完成操作"},
  };
  for (const auto& c : cases) {
    const auto quiet = describe_failure(c.error, false);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(quiet[0].rfind(c.starts, 0), 0u) << quiet[0];
    const auto verbose = describe_failure(c.error, true);
    ASSERT_EQ(verbose.size(), 2u);
    EXPECT_EQ(verbose[0], quiet[0]);
    std::string what;
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_EQ(verbose[1], "  caused by: " + what);
  }
}

TEST(CliErrors, VerboseWalksCausesAndNestedExceptions) {
  std::exception_ptr chain;
  try {
    try {
      throw net::HttpClientError("connection refused", {});
    } catch (...) {
      std::throw_with_nested(std::runtime_error("probe failed"));
    }
  } catch (...) {
    chain = std::current_exception();
  }
  auto error = std::make_exception_ptr(
      ChromeCdpUnavailableError("Chrome CDP 端点不可用: http://127.0.0.1:9", chain));

  EXPECT_EQ(describe_failure(error, false),
            std::vector<std::string>{"Chrome CDP 端点不可用: http://127.0.0.1:9"});
  EXPECT_EQ(
      describe_failure(error, true),
      (std::vector<std::string>{"Chrome CDP 端点不可用: http://127.0.0.1:9",
                                "  caused by: probe failed", "  caused by: connection refused"}));
  EXPECT_EQ(describe_failure(std::make_exception_ptr(7), true),
            std::vector<std::string>{"unknown failure"});
}

TEST(CliErrors, LinesAreSingleBoundedAndMaskSecrets) {
  EXPECT_EQ(safe_line("page.goto: failed\nCall log:\n\x1b[2m  - navigating"),
            "page.goto: failed Call log:  [2m  - navigating");
  EXPECT_EQ(safe_line("bad \xff\xfe bytes, 中文 ok"), "bad ?? bytes, 中文 ok");

  struct Case {
    std::string in, out;
  };
  const std::vector<Case> masked = {
      {"headers: Cookie: at-main=SECRET1; x=2", "headers: Cookie: [redacted]"},
      {R"({"cookie": "at-main=SECRET2", "a": 1})", R"({"cookie": "[redacted]", "a": 1})"},
      {"authorization=Bearer", "authorization=[redacted]"},
      {"x-amz-access-token: SECRET3", "x-amz-access-token: [redacted]"},
      {"the cookie jar is empty", "the cookie jar is empty"},
      // The whole value, not its first word.
      {"Authorization: Bearer AUTHSECRETtoken0123", "Authorization: [redacted]"},
      {"x-amz-rufus-csrf: abc def\nnext: 1", "x-amz-rufus-csrf: [redacted] next: 1"},
      {"x-api-token=abc def", "x-api-token=[redacted]"},
      {R"({"authorization": "Bearer a b", "a": 1})", R"({"authorization": "[redacted]", "a": 1})"},
      {"GET http://127.0.0.1:9/?csrf_token=abc&b=1#f",
       "GET http://127.0.0.1:9/?csrf_token=[redacted]&b=1#f"},
      // A password in a URL.
      {"GET http://user:hunter2@127.0.0.1:9222/json",
       "GET http://user:[redacted]@127.0.0.1:9222/json"},
      {"caused by: Connection refused [http://127.0.0.1:9]",
       "caused by: Connection refused [http://127.0.0.1:9]"},
  };
  for (const auto& c : masked) EXPECT_EQ(safe_line(c.in).substr(0, c.out.size()), c.out) << c.in;
  EXPECT_EQ(safe_line("Authorization: Bearer AUTHSECRETtoken0123"), "Authorization: [redacted]");
  EXPECT_EQ(safe_line("Cookie: at-main=SECRET1; x=2").find("SECRET"), std::string::npos);

  std::string cut = safe_line(std::string(10, 'a') + "中文中文", 14);  // cut inside a character
  EXPECT_EQ(cut, std::string(10, 'a') + "中…");
  EXPECT_LT(safe_line(std::string(1 << 20, 'x')).size(), 500u);
}

}  // namespace
