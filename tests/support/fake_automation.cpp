#include "tests/support/fake_automation.hpp"

#include <algorithm>

namespace test_support {

int CallLog::index_of(const std::string& s) const {
  auto it = std::find(calls.begin(), calls.end(), s);
  return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
}

int CallLog::count(const std::string& s) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), s));
}

std::optional<std::string> FakeRequest::post_data() const {
  if (post_data_throws) {
    throw automation::ProtocolError("Network.getRequestPostData: No post data available");
  }
  return post_data_value;
}

std::optional<automation::Headers> FakeRequest::headers() const {
  if (headers_throw) throw automation::Error("headers unavailable");
  return headers_value;
}

FakePage::FakePage(std::shared_ptr<CallLog> log_in, std::string name_in)
    : name(std::move(name_in)), log(std::move(log_in)) {}

void FakePage::emit_request(const std::shared_ptr<automation::Request>& request) {
  // Copy: a handler may register further handlers.
  auto current = handlers;
  for (auto& h : current) h(request);
}

void FakePage::emit_request(const std::string& url, std::optional<std::string> body) {
  emit_request(std::make_shared<FakeRequest>(url, std::move(body)));
}

void FakePage::on(std::string_view event, RequestHandler handler) {
  log->add(name + ".on " + std::string(event));
  if (event != "request") throw automation::Error("unknown page event");
  handlers.push_back(std::move(handler));
}

void FakePage::goto_(const std::string& url, const automation::GotoOptions& options) {
  log->add(name + ".goto " + url + " " + options.wait_until + " " +
           std::to_string(options.timeout));
  if (on_goto) {
    on_goto(*this, url, options);
  } else {
    url_value = url;
  }
}

void FakePage::bring_to_front() {
  log->add(name + ".bring_to_front");
  if (on_bring_to_front) on_bring_to_front(*this);
}

void FakePage::wait_for_timeout(std::int64_t ms) {
  log->add(name + ".wait_for_timeout " + std::to_string(ms));
  if (!offers_wait) throw automation::NotSupportedError("no wait_for_timeout");
  if (on_wait) on_wait(*this, ms);
}

boost::json::value FakePage::evaluate(const std::string& function_text) {
  log->add(name + ".evaluate");
  if (!offers_evaluate) throw automation::NotSupportedError("no evaluate");
  if (on_evaluate) return on_evaluate(*this, function_text);
  return boost::json::string("");
}

FakeContext::FakeContext(std::shared_ptr<CallLog> log_in, std::string name_in)
    : name(std::move(name_in)), log(std::move(log_in)) {}

std::shared_ptr<FakePage> FakeContext::open_page_externally(const std::string& page_name) {
  auto page = std::make_shared<FakePage>(log, page_name);
  open_pages.push_back(page);
  fire_page_event(page);
  return page;
}

void FakeContext::fire_page_event(const std::shared_ptr<FakePage>& page) {
  auto current = page_handlers;
  for (auto& h : current) h(page);
}

std::optional<automation::PageList> FakeContext::pages() {
  log->add(name + ".pages");
  if (!offers_pages) return std::nullopt;
  return automation::PageList(open_pages.begin(), open_pages.end());
}

std::shared_ptr<automation::Page> FakeContext::new_page() {
  log->add(name + ".new_page");
  auto page = std::make_shared<FakePage>(log, name + ".page" + std::to_string(++pages_made));
  open_pages.push_back(page);
  fire_page_event(page);
  if (on_new_page) on_new_page(*this, *page);
  return page;
}

boost::json::value FakeContext::storage_state() {
  log->add(name + ".storage_state");
  if (on_storage_state) return on_storage_state(*this);
  return state;
}

void FakeContext::on(std::string_view event, PageHandler handler) {
  log->add(name + ".on " + std::string(event));
  if (!offers_on) throw automation::NotSupportedError("no context events");
  if (event != "page") throw automation::Error("unknown context event");
  page_handlers.push_back(std::move(handler));
}

boost::json::value FakeCdpSession::send(const std::string& method, const boost::json::object&) {
  log->add("session.send " + method);
  if (send_interrupted) throw automation::InterruptedError("interrupted");
  if (method == "SystemInfo.getProcessInfo") {
    auto pid = process_id ? process_id() : std::nullopt;
    if (!pid) throw automation::ProtocolError("'SystemInfo.getProcessInfo' wasn't found");
    return boost::json::object{
        {"processInfo",
         boost::json::array{boost::json::object{{"type", "renderer"}, {"id", 1}},
                            boost::json::object{{"type", "browser"}, {"id", *pid}}}}};
  }
  if (send_fails) throw automation::Error("send failed");
  return boost::json::object{};
}

std::shared_ptr<FakeContext> FakeBrowser::add_context(const std::string& name) {
  auto ctx = std::make_shared<FakeContext>(log, name);
  context_list.push_back(ctx);
  return ctx;
}

std::vector<std::shared_ptr<automation::BrowserContext>> FakeBrowser::contexts() {
  log->add("browser.contexts");
  return {context_list.begin(), context_list.end()};
}

std::shared_ptr<automation::BrowserContext> FakeBrowser::new_context() {
  log->add("browser.new_context");
  if (new_context_fails) throw automation::Error("new_context failed");
  auto ctx = add_context("ctx" + std::to_string(context_list.size()));
  if (on_new_context) on_new_context(*ctx);
  return ctx;
}

std::shared_ptr<automation::CdpSession> FakeBrowser::new_browser_cdp_session() {
  log->add("browser.new_browser_cdp_session");
  if (session_fails) throw automation::Error("no session");
  auto s = std::make_shared<FakeCdpSession>(log);
  s->send_fails = send_fails;
  s->process_id = process_id;
  s->send_interrupted = send_interrupted;
  return s;
}

void FakeBrowser::set_call_deadline(std::int64_t ms) { call_deadlines_ms.push_back(ms); }

void FakeBrowser::close() {
  log->add("browser.close");
  if (!offers_close) throw automation::NotSupportedError("no close");
  if (close_fails) throw automation::Error("close failed");
}

namespace {

class FakeBrowserType : public automation::BrowserType {
 public:
  explicit FakeBrowserType(FakeClientSetup* setup) : setup_(setup) {}
  std::shared_ptr<automation::Browser> connect_over_cdp(const std::string& url) override {
    return connect_over_cdp(url, automation::ConnectOptions{});
  }
  std::shared_ptr<automation::Browser> connect_over_cdp(
      const std::string& url, const automation::ConnectOptions& options) override {
    setup_->connect_timeouts.push_back(options.timeout);
    setup_->log->add("connect " + url);
    setup_->connect_urls.push_back(url);
    if (setup_->connect_interrupted) throw automation::InterruptedError("interrupted");
    if (setup_->connect_fails) throw automation::Error("connect refused");
    if (setup_->websocket_elsewhere && options.on_other_address) {
      options.on_other_address(*setup_->websocket_elsewhere);
    }
    return setup_->browser;
  }

 private:
  FakeClientSetup* setup_;
};

class FakeClient : public automation::Client {
 public:
  explicit FakeClient(FakeClientSetup* setup) : setup_(setup) {}
  std::shared_ptr<automation::BrowserType> chromium() override {
    return std::make_shared<FakeBrowserType>(setup_);
  }

 private:
  FakeClientSetup* setup_;
};

class FakeLauncher : public automation::ClientLauncher {
 public:
  explicit FakeLauncher(FakeClientSetup* setup) : setup_(setup) {}
  std::shared_ptr<automation::Client> start() override {
    setup_->log->add("client.start");
    return std::make_shared<FakeClient>(setup_);
  }
  void stop() override {
    setup_->log->add("client.stop");
    if (setup_->stop_fails) throw automation::Error("stop failed");
  }

 private:
  FakeClientSetup* setup_;
};

}  // namespace

automation::ClientFactory FakeClientSetup::factory() {
  return [this] { return std::make_unique<FakeLauncher>(this); };
}

}  // namespace test_support
