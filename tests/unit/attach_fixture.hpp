#pragma once

// The world of the attaching operations' unit tests: the fake client and clock, a real
// loopback endpoint standing in for DevTools, and a real launch of a stand-in browser
// (a script that exits at once) under a temporary home.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/service_fixture.hpp"

namespace test_support {

namespace svc = amazon_rufus::services;
namespace dom = amazon_rufus::domain;

inline const std::string kMarket = "https://www.amazon.com/";
inline const std::string kProduct = "https://www.amazon.com/dp/B0TEST";
inline const std::string kStreaming = "https://www.amazon.com/rufus/cl/streaming?tabId=t1";

enum class Op { open, storage, capture, watch };
inline const Op kAllOps[] = {Op::open, Op::storage, Op::capture, Op::watch};
inline const char* op_name(Op op) {
  switch (op) {
    case Op::open:
      return "open_marketplace_for_login";
    case Op::storage:
      return "capture_storage_state";
    case Op::capture:
      return "capture_seed_request";
    case Op::watch:
      return "watch_login_and_capture_seed_request";
  }
  return "?";
}

struct AttachTest : ::testing::Test {
  ServiceFixture f;
  // Stands in for a browser's DevTools endpoint.
  LoopbackHttpServer endpoint{LoopbackHttpServer::status(
      200,
      R"({"Browser":"Chrome/1.0","webSocketDebuggerUrl":"ws://127.0.0.1/devtools/browser/x"})")};
  std::string cdp_url = endpoint.url();  // what the operations are given
  TempDir scratch;
  std::string chrome;  // a stand-in browser that exits at once
  std::shared_ptr<CallLog> log = f.client.log;
  std::shared_ptr<FakeBrowser> browser = f.client.browser;
  svc::BrowserAttachService* service = &f.service;  // the one run() drives
  svc::OnNotice on_notice;                          // what run() passes
  // Navigating a page here makes it send the streaming request.
  std::string seed_sender = kProduct;

  AttachTest() {
    f.env->home_dir = scratch.path() / "home";
    chrome = (scratch / "chrome").string();
    write_executable(chrome, "#!/bin/sh\nexit 0\n");
    browser->on_new_context = [this](FakeContext& c) { wire(c); };
    // The browser at the endpoint is the one a launch started, unless a test says not.
    browser->process_id = [this] { return service->launched_process_id; };
  }

  std::string cdp() const { return cdp_url; }
  // The next `n` requests to the endpoint get 500, which does not count as available.
  void fail_next(int n) { endpoint.answer_next(n, LoopbackHttpServer::status(500)); }

  std::shared_ptr<FakeContext> add_context(const std::string& name) {
    auto c = browser->add_context(name);
    wire(*c);
    return c;
  }

  // Pages the context opens move the clock in their timed waits and send the streaming
  // request when navigated to `seed_sender`; the context holds a login cookie.
  void wire(FakeContext& c) {
    c.state = boost::json::object{{"cookies", boost::json::array{boost::json::object{
                                                  {"name", "at-main"}, {"domain", ".amazon.com"}}}},
                                  {"origins", boost::json::array{}}};
    c.on_new_page = [this](FakeContext&, FakePage& p) { wire(p); };
  }
  void wire(FakePage& p) {
    p.on_wait = [this](FakePage&, std::int64_t ms) { f.clock->advance(ms / 1000.0); };
    p.on_goto = [this](FakePage& page, const std::string& url, const automation::GotoOptions&) {
      page.url_value = url;
      if (url == seed_sender) page.emit_request(kStreaming, std::string(R"({"q":1})"));
    };
  }

  // A browser launch that really happens: the probe finds nothing (or a new browser is
  // asked for), the stand-in starts, and the endpoint then answers.
  void arrange_launch(Op op, bool& new_chrome, bool& launch_if_needed) {
    if (op == Op::capture) {
      new_chrome = true;
    } else {
      fail_next(1);
      launch_if_needed = true;
    }
  }
  bool launch_happened() {
    return std::filesystem::exists(f.service.owned_profile_dir(endpoint.port()));
  }

  svc::CaptureSeedRequestOptions capture_options(int timeout_seconds = 30) {
    svc::CaptureSeedRequestOptions o;
    o.asin = "b0test";
    o.country = " us ";
    o.page_url = kProduct;
    o.cdp_url = cdp();
    o.timeout_seconds = timeout_seconds;
    o.chrome_path = chrome;
    return o;
  }
  svc::WatchOptions watch_options(int timeout_seconds = 30) {
    svc::WatchOptions o;
    o.asin = "b0test";
    o.country = " us ";
    o.marketplace_url = kMarket;
    o.page_url = kProduct;
    o.cdp_url = cdp();
    o.timeout_seconds = timeout_seconds;
    o.chrome_path = chrome;
    o.launch_if_needed = false;
    return o;
  }

  // Runs one operation with its defaults except those given.
  void run(Op op, int timeout_seconds = 30, bool launched = false) {
    bool new_chrome = false;
    bool launch_if_needed = false;
    if (launched) arrange_launch(op, new_chrome, launch_if_needed);
    switch (op) {
      case Op::open:
        service->open_marketplace_for_login(
            {kMarket, cdp(), timeout_seconds, chrome, launch_if_needed, on_notice});
        break;
      case Op::storage:
        service->capture_storage_state(
            {kMarket, cdp(), timeout_seconds, chrome, launch_if_needed, on_notice});
        break;
      case Op::capture: {
        auto o = capture_options(timeout_seconds);
        o.new_chrome = new_chrome;
        o.on_notice = on_notice;
        service->capture_seed_request(o);
        break;
      }
      case Op::watch: {
        auto o = watch_options(timeout_seconds);
        o.launch_if_needed = launch_if_needed;
        o.on_notice = on_notice;
        service->watch_login_and_capture_seed_request(o);
        break;
      }
    }
  }

  bool closed() const { return log->has("session.send Browser.close"); }
  int index(const std::string& call) const { return log->index_of(call); }
};

}  // namespace test_support
