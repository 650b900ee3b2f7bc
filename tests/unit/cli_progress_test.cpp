#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/interrupt.hpp"
#include "amazon_rufus/cli/messages.hpp"
#include "amazon_rufus/cli/progress.hpp"
#include "automation/errors.hpp"
#include "os/console.hpp"
#include "tests/support/fake_clock.hpp"

namespace {

using amazon_rufus::services::WatchProgress;
using mervik::cli::WatchProgressPrinter;

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

TEST(CliProgress, TerminalRedrawsOneLineInPlace) {
  std::ostringstream err;
  {
    WatchProgressPrinter printer(err, true);
    printer.update({.elapsed_seconds = 0.2, .budget_seconds = 300});
    printer.update({.elapsed_seconds = 1.7, .budget_seconds = 300});
    printer.update({.elapsed_seconds = 2.9, .budget_seconds = 300, .login_detected = true});
  }
  std::string s = err.str();
  EXPECT_EQ(count(s, "\r\x1b[2K"), 4);  // three redraws and the final clear
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_NE(s.find("waiting for sign-in in the browser (1s / 300s)"), std::string::npos);
  EXPECT_NE(s.find("signed in; opening the product page (2s / 300s)"), std::string::npos);
}

TEST(CliProgress, PlainOutputIsSparse) {
  std::ostringstream err;
  WatchProgressPrinter printer(err, false, 10);
  for (int i = 0; i < 25; ++i) printer.update({.elapsed_seconds = i * 1.0, .budget_seconds = 300});
  printer.update({.elapsed_seconds = 25, .budget_seconds = 300, .login_detected = true});
  printer.update({.elapsed_seconds = 26,
                  .budget_seconds = 300,
                  .login_detected = true,
                  .product_page_open = true});
  printer.update({.elapsed_seconds = 27,
                  .budget_seconds = 300,
                  .login_detected = true,
                  .product_page_open = true});
  printer.finish();
  std::string s = err.str();
  // 0 s, 10 s, 20 s, then each change of phase.
  EXPECT_EQ(count(s, "\n"), 5) << s;
  EXPECT_EQ(s.find('\r'), std::string::npos);
  EXPECT_NE(s.find("(20s / 300s)"), std::string::npos);
  EXPECT_NE(s.find("product page open; waiting for its Rufus request (26s / 300s)"),
            std::string::npos);
}

std::atomic<int> g_hook_calls{0};
void count_hook() noexcept { ++g_hook_calls; }

TEST(CliInterrupt, FirstSigintCallsTheHookAndRestoresTheDefault) {
  os::reset_stop_request();
  g_hook_calls = 0;
  os::install_stop_handlers(&count_hook);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(os::stop_requested(), os::StopRequest::interrupt);
  EXPECT_EQ(g_hook_calls, 1);
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // a second Ctrl-C ends the process

  auto fake = std::make_shared<test_support::FakeClock>();
  auto clock = mervik::cli::interruptible_clock(fake);
  EXPECT_THROW(clock->sleep(0.25), automation::InterruptedError);
  os::reset_stop_request();
  clock->sleep(0.25);
  EXPECT_NEAR(fake->now - 1000.0, 0.25, 1e-9);
  os::remove_stop_handlers();
}

// One record per request: the client's blocked call takes it once (its clean-up then runs
// undisturbed), while the tool's own waits and its exit code still see it.
TEST(CliInterrupt, ARequestIsTakenOnceAndStaysRecorded) {
  os::reset_stop_request();
  EXPECT_FALSE(os::take_stop_request());
  os::install_stop_handlers(nullptr);
  ASSERT_EQ(::raise(SIGTERM), 0);
  os::request_stop(os::StopRequest::interrupt);  // a later request does not replace it
  EXPECT_EQ(os::stop_requested(), os::StopRequest::terminate);
  EXPECT_TRUE(os::stop_pending());
  EXPECT_TRUE(os::take_stop_request());
  EXPECT_FALSE(os::take_stop_request());
  EXPECT_FALSE(os::stop_pending());
  EXPECT_EQ(os::stop_requested(), os::StopRequest::terminate);
  auto clock = mervik::cli::interruptible_clock(std::make_shared<test_support::FakeClock>());
  EXPECT_THROW(clock->sleep(0.25), automation::InterruptedError);
  os::give_back_stop_request();
  EXPECT_TRUE(os::take_stop_request());
  os::request_stop(os::StopRequest::interrupt);  // asks again: takeable again, same kind
  EXPECT_TRUE(os::take_stop_request());
  EXPECT_EQ(os::stop_requested(), os::StopRequest::terminate);
  os::reset_stop_request();
  EXPECT_EQ(os::stop_requested(), os::StopRequest::none);
  EXPECT_FALSE(os::stop_pending());
  os::remove_stop_handlers();
}

// SIGTERM and SIGHUP take the same path; after the first request of any kind, every one of
// them ends the process at once.
TEST(CliInterrupt, TerminationAndHangupAreStopRequestsToo) {
  struct Case {
    int sig;
    os::StopRequest request;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {SIGINT, os::StopRequest::interrupt, 130, "Interrupted."},
      {SIGTERM, os::StopRequest::terminate, 143, "Terminated."},
      {SIGHUP, os::StopRequest::hangup, 129, "Hung up."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    os::reset_stop_request();
    g_hook_calls = 0;
    os::install_stop_handlers(&count_hook);
    ASSERT_EQ(::raise(c.sig), 0);
    EXPECT_EQ(os::stop_requested(), c.request);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(os::stop_exit_code(os::stop_requested()), c.exit_code);
    EXPECT_EQ(mervik::cli::stop_message(os::stop_requested()), c.message);
    for (int other : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now {};
      ::sigaction(other, nullptr, &now);
      EXPECT_EQ(now.sa_handler, SIG_DFL) << other;
    }
    os::remove_stop_handlers();
  }
  os::reset_stop_request();
}

}  // namespace

namespace {

TEST(CliNotices, OneLineEachInTheUsersLanguageDetailsOnlyWhenVerbose) {
  using amazon_rufus::services::Notice;
  using mervik::cli::Language;
  struct Row {
    Language language;
    bool verbose;
    Notice notice;
    std::string line;  // empty: nothing printed
  } const rows[] = {
      {Language::english,
       false,
       {Notice::Kind::origin_left_out, "http://a.test:81"},
       "Left out of the storage state: the local storage of http://a.test:81 (its tab did not "
       "answer in time).\n"},
      {Language::chinese,
       false,
       {Notice::Kind::origin_left_out, "http://a.test:81"},
       "存储状态中缺少 http://a.test:81 的本地存储（其标签页没有及时响应）。\n"},
      // Control characters from a page never reach the terminal as such.
      {Language::english,
       false,
       {Notice::Kind::origin_left_out, "http://a\x1b[2J.test"},
       "Left out of the storage state: the local storage of http://a [2J.test (its tab did not "
       "answer in time).\n"},
      {Language::english, false, {Notice::Kind::websocket_elsewhere, "ws://192.0.2.10:9222/x"}, ""},
      {Language::english,
       true,
       {Notice::Kind::websocket_elsewhere, "ws://192.0.2.10:9222/x"},
       "The DevTools endpoint named its WebSocket at another address (ws://192.0.2.10:9222/x); "
       "connected to the host and port of --cdp-url instead.\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    mervik::cli::set_language(row.language);
    std::ostringstream err;
    mervik::cli::notice_printer(err, row.verbose)(row.notice);
    EXPECT_EQ(err.str(), row.line);
  }
  mervik::cli::set_language(Language::english);
}

}  // namespace
