// What the four attaching operations share: time limits, the context they work in, the
// client's entry point, the connect, and stopping the client.

#include "os/process.hpp"
#include "tests/unit/attach_fixture.hpp"

using namespace test_support;

namespace {

std::string goto_call(const std::string& page, const std::string& url, std::int64_t ms) {
  return page + ".goto " + url + " domcontentloaded " + std::to_string(ms);
}

template <class E>
std::string message_of(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    return "<other type>";
  }
}

TEST_F(AttachTest, TimeLimitsOfEachOperation) {
  struct Row {
    int timeout;
    std::int64_t given_ms;  // open and storage: the caller's value itself
    int budget;             // capture and watch: at least one second
    int readiness;          // every operation's endpoint wait: 1 to 10 seconds
  };
  const Row rows[] = {{0, 0, 1, 1},        {-3, -3000, 1, 1},   {5, 5000, 5, 5},
                      {12, 12000, 12, 10}, {30, 30000, 30, 10}, {300, 300000, 300, 10}};
  LoopbackHttpServer unavailable(LoopbackHttpServer::status(503));
  for (const auto& r : rows) {
    for (Op op : kAllOps) {
      SCOPED_TRACE(std::string(op_name(op)) + " timeout " + std::to_string(r.timeout));
      log->calls.clear();
      // Where nothing answers, the endpoint wait shows the limit it was given.
      cdp_url = unavailable.url();
      const double wait_start = f.clock->now;
      EXPECT_THROW(run(op, r.timeout), dom::ChromeCdpUnavailableError);
      EXPECT_DOUBLE_EQ(f.clock->now - wait_start, r.readiness);
      EXPECT_TRUE(log->calls.empty());
      cdp_url = endpoint.url();

      browser->context_list.clear();
      add_context("ctx");
      seed_sender = "nowhere";
      const std::string budget = std::to_string(r.budget);
      switch (op) {
        case Op::open:
        case Op::storage:
          run(op, r.timeout);
          EXPECT_TRUE(log->has(goto_call("ctx.page1", kMarket, r.given_ms)));
          break;
        case Op::capture:
          try {
            run(op, r.timeout);
            ADD_FAILURE() << "captured nothing yet returned";
          } catch (const dom::SeedRequestNotCapturedError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "未捕获 /rufus/cl/streaming。请先执行 mervik amazon-rufus init US，"
                      "并在新窗口登录 Amazon 后重试；同时确认目标站点支持 Rufus: " +
                          kProduct);
          }
          EXPECT_TRUE(log->has(goto_call("ctx.page1", kProduct, r.budget * 1000LL)));
          EXPECT_EQ(log->count("ctx.page1.wait_for_timeout 1000"), 1);
          break;
        case Op::watch: {
          const double start = f.clock->now;
          try {
            run(op, r.timeout);
            ADD_FAILURE() << "captured nothing yet returned";
          } catch (const dom::SeedRequestNotCapturedError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "未捕获 /rufus/cl/streaming。已监听目标国家站点登录页并等待 " + budget +
                          " 秒；请确认 US 站点已登录且目标商品页支持 Rufus: " + kProduct);
          }
          // The login page gets the whole budget; the watch ends when it is spent.
          EXPECT_TRUE(log->has(goto_call("ctx.page1", kMarket, r.budget * 1000LL)));
          EXPECT_DOUBLE_EQ(f.clock->now - start, r.budget);
          break;
        }
      }
    }
  }
}

TEST_F(AttachTest, TheConnectAndEveryClientCallGetWhatIsLeftOfTheOperationsTime) {
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    f.client.connect_timeouts.clear();
    browser->call_deadlines_ms.clear();
    browser->context_list.clear();
    add_context("ctx");
    // Readiness takes its time first; the operation's time starts once the endpoint answers.
    fail_next(2);
    const double before = f.clock->monotonic();
    try {
      run(op, 7);
    } catch (const dom::SeedRequestNotCapturedError&) {
    }
    EXPECT_GT(f.clock->monotonic(), before);
    EXPECT_EQ(f.client.connect_timeouts, std::vector<std::int64_t>{7000});
    // The body's calls end 3 s past the operation's time, the cleanup's 5 s past it.
    ASSERT_EQ(browser->call_deadlines_ms.size(), 2u);
    EXPECT_EQ(browser->call_deadlines_ms[0], 10000);
    EXPECT_GT(browser->call_deadlines_ms[1], 0);
    EXPECT_LE(browser->call_deadlines_ms[1], 12000);
  }
}

TEST_F(AttachTest, OnlyTheBrowserThisCallStartedIsClosed) {
  using Kind = svc::Notice::Kind;
  struct Row {
    const char* name;
    std::function<std::optional<std::int64_t>()> at_endpoint;
    bool closed;
    std::optional<Kind> notice;  // told about the launched one; absent: nothing told
  };
  std::vector<svc::Notice> notices;
  const Row rows[] = {
      {"the launched one", [this] { return service->launched_process_id; }, true, std::nullopt},
      // The launched one cannot have taken the port: it is ended by its pid.
      {"another browser held the port", [this] { return *service->launched_process_id + 1; }, false,
       Kind::launched_browser_ended},
      {"the browser does not tell", [] { return std::nullopt; }, false,
       Kind::launched_browser_left_open},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log->calls.clear();
    notices.clear();
    browser->context_list.clear();
    add_context("ctx");
    browser->process_id = r.at_endpoint;
    service->ended_process_id.reset();
    auto o = capture_options();
    o.new_chrome = true;
    o.on_notice = [&](const svc::Notice& n) { notices.push_back(n); };
    EXPECT_NO_THROW(service->capture_seed_request(o));
    const bool ended = r.notice == Kind::launched_browser_ended;
    EXPECT_EQ(service->ended_process_id.has_value(), ended);
    if (ended) {
      EXPECT_TRUE(os::process_has_ended(*service->launched_process_id));
    }
    EXPECT_EQ(closed(), r.closed);
    EXPECT_FALSE(log->has("browser.close"));
    EXPECT_EQ(log->calls.back(), "client.stop");
    if (!r.notice) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].kind, *r.notice);
      EXPECT_EQ(notices[0].subject, std::to_string(*service->launched_process_id));
    }
  }
}

TEST_F(AttachTest, AWebSocketNamedElsewhereIsToldToTheCaller) {
  std::vector<svc::Notice> notices;
  on_notice = [&](const svc::Notice& n) { notices.push_back(n); };
  f.client.websocket_elsewhere = "ws://192.0.2.10:9222/devtools/browser/x";
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    notices.clear();
    try {
      run(op);
    } catch (const dom::SeedRequestNotCapturedError&) {
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, svc::Notice::Kind::websocket_elsewhere);
    EXPECT_EQ(notices[0].subject, "ws://192.0.2.10:9222/devtools/browser/x");
  }
  on_notice = {};
}

TEST_F(AttachTest, OnlyOpeningAndWatchingLaunchABrowserByDefault) {
  LoopbackHttpServer unavailable(LoopbackHttpServer::status(503));
  const std::string url = unavailable.url();
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    std::filesystem::remove_all(f.env->home_dir);
    try {
      switch (op) {  // the required parameters and the browser to launch, nothing else
        case Op::open:
          f.service.open_marketplace_for_login(
              {.marketplace_url = kMarket, .cdp_url = url, .chrome_path = chrome});
          break;
        case Op::storage:
          f.service.capture_storage_state(
              {.marketplace_url = kMarket, .cdp_url = url, .chrome_path = chrome});
          break;
        case Op::capture:
          f.service.capture_seed_request({.asin = "B0TEST",
                                          .country = "US",
                                          .page_url = kProduct,
                                          .cdp_url = url,
                                          .timeout_seconds = 30,
                                          .chrome_path = chrome});
          break;
        case Op::watch:
          f.service.watch_login_and_capture_seed_request({.asin = "B0TEST",
                                                          .country = "US",
                                                          .marketplace_url = kMarket,
                                                          .page_url = kProduct,
                                                          .cdp_url = url,
                                                          .timeout_seconds = 30,
                                                          .chrome_path = chrome});
          break;
      }
      ADD_FAILURE() << "no error";
    } catch (const dom::ChromeCdpUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()), "Chrome CDP 端点不可用: " + url);
    }
    const bool launches = op == Op::open || op == Op::watch;
    EXPECT_EQ(std::filesystem::exists(f.service.owned_profile_dir(unavailable.port())), launches);
  }
}

TEST_F(AttachTest, WorksInTheFirstContextOrANewOne) {
  for (Op op : kAllOps) {
    for (int contexts : {0, 1, 2}) {
      SCOPED_TRACE(std::string(op_name(op)) + " with " + std::to_string(contexts) + " contexts");
      log->calls.clear();
      browser->context_list.clear();
      if (contexts >= 1) add_context("first");
      if (contexts >= 2) add_context("second");
      const std::string used = contexts == 0 ? "ctx0" : "first";

      run(op);
      EXPECT_EQ(log->has("browser.new_context"), contexts == 0);
      EXPECT_TRUE(log->has(used + ".new_page"));
      for (const auto& call : log->calls) EXPECT_NE(call.rfind("second.", 0), 0u) << call;
      ASSERT_TRUE(f.service.current_page);
      EXPECT_EQ(static_cast<FakePage&>(*f.service.current_page).name.rfind(used + ".", 0), 0u);
    }
  }
}

TEST_F(AttachTest, MissingClientFailsAfterReadinessAndLeavesTheLaunchRunning) {
  automation::register_client_factory({});
  struct Entry {
    const char* name;
    automation::ClientFactory factory;
    std::string cause;
  };
  const Entry entries[] = {
      {"none registered", {}, ""},
      {"entry point throws",
       []() -> std::unique_ptr<automation::ClientLauncher> {
         throw std::runtime_error("the client library failed to load");
       },
       "the client library failed to load"},
      {"entry point gives nothing", [] { return std::unique_ptr<automation::ClientLauncher>(); },
       ""},
  };
  for (const auto& e : entries) {
    for (Op op : kAllOps) {
      SCOPED_TRACE(std::string(e.name) + " " + op_name(op));
      std::filesystem::remove_all(f.env->home_dir);
      log->calls.clear();
      svc::BrowserAttachService without_client(svc::ServiceSeams{f.clock, f.env, e.factory});
      service = &without_client;
      try {
        run(op, 30, /*launched=*/true);
        ADD_FAILURE() << "no error";
      } catch (const dom::ChromeCdpUnavailableError& err) {
        EXPECT_EQ(std::string(err.what()), "缺少 Playwright，请安装 `mervik[amazon]`");
        ASSERT_TRUE(err.cause());
        const std::string cause = message_of<std::runtime_error>(err.cause());
        EXPECT_NE(cause, "<other type>");
        if (!e.cause.empty()) {
          EXPECT_EQ(cause, e.cause);
        }
      }
      service = &f.service;
      EXPECT_TRUE(launch_happened());
      EXPECT_TRUE(log->calls.empty());  // the client never started
    }
  }
}

TEST_F(AttachTest, TheRegisteredEntryPointServesWhenNoneIsGiven) {
  automation::register_client_factory(f.client.factory());
  svc::BrowserAttachService service(svc::ServiceSeams{f.clock, f.env, {}});
  add_context("ctx");
  svc::OpenMarketplaceOptions options;
  options.marketplace_url = kMarket;
  options.cdp_url = cdp();
  service.open_marketplace_for_login(options);
  automation::register_client_factory({});
  EXPECT_TRUE(log->has("ctx.page1.bring_to_front"));
  EXPECT_TRUE(log->has("client.stop"));
}

TEST_F(AttachTest, FailedConnectNamesTheUrlAndLeavesTheLaunchRunning) {
  f.client.connect_fails = true;
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    log->calls.clear();
    std::filesystem::remove_all(f.env->home_dir);
    try {
      run(op, 30, /*launched=*/true);
      ADD_FAILURE() << "no error";
    } catch (const dom::ChromeCdpUnavailableError& err) {
      EXPECT_EQ(std::string(err.what()), "无法连接 Chrome CDP: " + cdp());
      EXPECT_EQ(message_of<automation::Error>(err.cause()), "connect refused");
    }
    EXPECT_TRUE(launch_happened());
    EXPECT_EQ(log->calls,
              (std::vector<std::string>{"client.start", "connect " + cdp(), "client.stop"}));
    EXPECT_FALSE(f.service.current_page);
  }
}

TEST_F(AttachTest, AnInterruptedConnectIsNoConnectFailure) {
  f.client.connect_interrupted = true;
  for (Op op : kAllOps) {
    SCOPED_TRACE(op_name(op));
    log->calls.clear();
    EXPECT_THROW(run(op, 30, /*launched=*/true), automation::InterruptedError);
    EXPECT_TRUE(log->has("client.stop"));
  }
}

TEST_F(AttachTest, AfterAnInterruptTheCleanupHasAShortBoundOfItsOwn) {
  // A long operation stopped early: its cleanup must not get the rest of its time.
  for (bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "timed out");
    browser->call_deadlines_ms.clear();
    browser->context_list.clear();
    auto ctx = add_context("ctx");
    ctx->on_new_page = [interrupted](FakeContext&, FakePage& p) {
      p.on_goto = [interrupted](FakePage&, const std::string&, const automation::GotoOptions&) {
        if (interrupted) throw automation::InterruptedError("interrupted");
        throw automation::TimeoutError("Timeout exceeded");
      };
    };
    EXPECT_ANY_THROW(run(Op::capture, 300, /*launched=*/true));
    ASSERT_EQ(browser->call_deadlines_ms.size(), 2u);
    if (interrupted) {
      EXPECT_LE(browser->call_deadlines_ms[1], 3000);
    } else {
      EXPECT_GT(browser->call_deadlines_ms[1], 300000);
    }
    EXPECT_TRUE(log->has("client.stop"));
  }
}

TEST_F(AttachTest, ConnectFailureWinsOverAFailingStop) {
  f.client.connect_fails = true;
  f.client.stop_fails = true;
  EXPECT_THROW(run(Op::open), dom::ChromeCdpUnavailableError);
  EXPECT_TRUE(log->has("client.stop"));
}

TEST_F(AttachTest, ClientIsStoppedOnEveryWayOut) {
  enum class Way { success, goto_fails, new_page_fails };
  for (Op op : kAllOps) {
    for (Way way : {Way::success, Way::goto_fails, Way::new_page_fails}) {
      for (bool stop_fails : {false, true}) {
        SCOPED_TRACE(std::string(op_name(op)) + " way " + std::to_string(int(way)) +
                     (stop_fails ? " stop fails" : ""));
        log->calls.clear();
        browser->context_list.clear();
        auto ctx = add_context("ctx");
        f.client.stop_fails = stop_fails;
        if (way == Way::goto_fails) {
          ctx->on_new_page = [](FakeContext&, FakePage& p) {
            p.on_goto = [](FakePage&, const std::string&, const automation::GotoOptions&) {
              throw automation::TimeoutError("Timeout exceeded");
            };
          };
        } else if (way == Way::new_page_fails) {
          ctx->on_new_page = [](FakeContext&, FakePage&) {
            throw automation::TargetClosedError("context closed");
          };
        }

        f.service.current_page = std::make_shared<FakePage>(log, "earlier");

        std::string failure;
        try {
          run(op);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        // The capture makes its tab current before navigating; the others only once it shows
        // the page (the watch: the product page, as the context holds a login cookie).
        const std::string current = way == Way::new_page_fails ? "earlier"
                                    : way == Way::goto_fails
                                        ? (op == Op::capture ? "ctx.page1" : "earlier")
                                        : (op == Op::watch ? "ctx.page2" : "ctx.page1");
        EXPECT_EQ(static_cast<FakePage&>(*f.service.current_page).name, current);
        EXPECT_EQ(log->count("client.stop"), 1);
        EXPECT_EQ(log->calls.back(), "client.stop");
        // A stop failure never hides the failure on its way, nor is it hidden itself.
        const std::string expected = way == Way::goto_fails       ? "Timeout exceeded"
                                     : way == Way::new_page_fails ? "context closed"
                                     : stop_fails                 ? "stop failed"
                                                                  : "";
        EXPECT_EQ(failure, expected);
      }
    }
  }
}

}  // namespace
