#pragma once

// Small, scriptable fakes of the automation interface. Every fake writes what is done to
// it into a shared CallLog, so tests can check calls and their order. Hooks let a test
// make a navigation or a timed wait fire events, move a FakeClock or fail.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/automation.hpp"

namespace test_support {

struct CallLog {
  std::vector<std::string> calls;
  void add(std::string s) { calls.push_back(std::move(s)); }
  // Index of the first call equal to `s`, or -1.
  int index_of(const std::string& s) const;
  int count(const std::string& s) const;
  bool has(const std::string& s) const { return index_of(s) >= 0; }
};

class FakeRequest : public automation::Request {
 public:
  std::optional<std::string> url_value;
  std::optional<automation::Headers> headers_value;
  std::optional<std::string> post_data_value;
  std::optional<std::string> method_value;
  bool headers_throw = false;
  bool post_data_throws = false;  // the browser cannot hand the body over

  explicit FakeRequest(std::optional<std::string> url = std::nullopt,
                       std::optional<std::string> post_data = std::nullopt,
                       std::optional<automation::Headers> headers = std::nullopt)
      : url_value(std::move(url)),
        headers_value(std::move(headers)),
        post_data_value(std::move(post_data)) {}

  std::optional<std::string> url() const override { return url_value; }
  std::optional<automation::Headers> headers() const override;
  std::optional<std::string> post_data() const override;
  std::optional<std::string> method() const override { return method_value; }
};

class FakePage : public automation::Page, public std::enable_shared_from_this<FakePage> {
 public:
  FakePage(std::shared_ptr<CallLog> log, std::string name);

  std::string name;
  std::shared_ptr<CallLog> log;
  std::optional<std::string> url_value = std::string("about:blank");
  bool offers_wait = true;
  bool offers_evaluate = true;
  std::vector<RequestHandler> handlers;

  // Hooks; when unset: goto sets the URL, wait does nothing, evaluate returns "".
  std::function<void(FakePage&, const std::string&, const automation::GotoOptions&)> on_goto;
  std::function<void(FakePage&, std::int64_t)> on_wait;
  std::function<boost::json::value(FakePage&, const std::string&)> on_evaluate;
  std::function<void(FakePage&)> on_bring_to_front;

  // Delivers a request to every registered handler, as the client would.
  void emit_request(const std::shared_ptr<automation::Request>& request);
  void emit_request(const std::string& url, std::optional<std::string> body = std::nullopt);

  void on(std::string_view event, RequestHandler handler) override;
  void goto_(const std::string& url, const automation::GotoOptions& options) override;
  void bring_to_front() override;
  bool has_wait_for_timeout() const override { return offers_wait; }
  void wait_for_timeout(std::int64_t ms) override;
  bool has_evaluate() const override { return offers_evaluate; }
  boost::json::value evaluate(const std::string& function_text) override;
  std::optional<std::string> url() const override { return url_value; }
};

class FakeContext : public automation::BrowserContext {
 public:
  FakeContext(std::shared_ptr<CallLog> log, std::string name);

  std::string name;
  std::shared_ptr<CallLog> log;
  std::vector<std::shared_ptr<FakePage>> open_pages;
  bool offers_pages = true;
  bool offers_on = true;
  std::vector<PageHandler> page_handlers;
  boost::json::value state =
      boost::json::object{{"cookies", boost::json::array{}}, {"origins", boost::json::array{}}};
  int pages_made = 0;

  std::function<boost::json::value(FakeContext&)> on_storage_state;  // overrides `state`
  std::function<void(FakeContext&, FakePage&)> on_new_page;          // after the page exists

  // Opens a page as the user or a site would: it joins the list and the page event fires.
  std::shared_ptr<FakePage> open_page_externally(const std::string& page_name);
  void fire_page_event(const std::shared_ptr<FakePage>& page);

  std::optional<automation::PageList> pages() override;
  std::shared_ptr<automation::Page> new_page() override;
  boost::json::value storage_state() override;
  bool has_on() const override { return offers_on; }
  void on(std::string_view event, PageHandler handler) override;
};

class FakeCdpSession : public automation::CdpSession {
 public:
  explicit FakeCdpSession(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  std::shared_ptr<CallLog> log;
  bool send_fails = false;  // Browser.close fails
  // The browser process id that SystemInfo.getProcessInfo reports; absent: an error.
  std::function<std::optional<std::int64_t>()> process_id;
  bool send_interrupted = false;
  boost::json::value send(const std::string& method, const boost::json::object& params) override;
};

class FakeBrowser : public automation::Browser {
 public:
  explicit FakeBrowser(std::shared_ptr<CallLog> log) : log(std::move(log)) {}

  std::shared_ptr<CallLog> log;
  std::vector<std::shared_ptr<FakeContext>> context_list;
  bool session_fails = false;
  bool send_fails = false;
  bool send_interrupted = false;  // the user stops the session's send
  bool offers_close = true;
  bool close_fails = false;
  bool new_context_fails = false;
  std::function<void(FakeContext&)> on_new_context;         // after new_context made it
  std::function<std::optional<std::int64_t>()> process_id;  // as FakeCdpSession's
  std::vector<std::int64_t> call_deadlines_ms;              // set_call_deadline's, in order

  std::shared_ptr<FakeContext> add_context(const std::string& name);

  std::vector<std::shared_ptr<automation::BrowserContext>> contexts() override;
  std::shared_ptr<automation::BrowserContext> new_context() override;
  std::shared_ptr<automation::CdpSession> new_browser_cdp_session() override;
  bool has_close() const override { return offers_close; }
  void close() override;
  bool has_set_call_deadline() const override { return true; }
  void set_call_deadline(std::int64_t ms) override;
};

// The client side: entry point, start/stop and connect, all logged.
struct FakeClientSetup {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>(log);
  bool connect_fails = false;
  bool connect_interrupted = false;
  // The connect reports that the endpoint's answer named its WebSocket at this URL instead.
  std::optional<std::string> websocket_elsewhere;
  bool stop_fails = false;
  std::vector<std::string> connect_urls;
  std::vector<std::int64_t> connect_timeouts;

  // An entry point that hands out a launcher backed by this setup.
  automation::ClientFactory factory();
};

}  // namespace test_support
