#pragma once

// The Cdp* implementations of the automation interface. One CdpBrowser owns the connection
// and the state of every target it has seen; contexts, pages, requests and sessions reach
// it through a weak pointer, so a handle that outlives its browser fails cleanly with
// TargetClosedError instead of keeping the connection alive.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "automation/automation.hpp"
#include "cdp/connection.hpp"
#include "cdp/network.hpp"

namespace cdp {

class CdpBrowser;
class CdpContext;

class CdpRequest : public automation::Request {
 public:
  CdpRequest(std::weak_ptr<CdpBrowser> browser, network::RequestEvent&& event);

  std::optional<std::string> url() const override { return url_; }
  std::optional<automation::Headers> headers() const override { return headers_; }
  // The body: from the event when it carries one, else read from the browser once.
  std::optional<std::string> post_data() const override;

  const std::string& method() const { return method_; }
  const std::string& request_id() const { return request_id_; }
  // "event" (carried by the event), "fetched" (read on demand), "" (no body, or not read yet).
  const std::string& post_source() const { return post_source_; }

 private:
  std::weak_ptr<CdpBrowser> browser_;
  std::string session_id_;
  std::string request_id_;
  std::string url_;
  std::string method_;
  automation::Headers headers_;
  bool has_post_data_ = false;
  mutable std::optional<std::string> post_data_;
  mutable std::string post_source_;
};

class CdpPage : public automation::Page, public std::enable_shared_from_this<CdpPage> {
 public:
  CdpPage(std::weak_ptr<CdpBrowser> browser, std::weak_ptr<CdpContext> context,
          std::string target_id, std::string session_id, std::string url);

  void on(std::string_view event, RequestHandler handler) override;
  void goto_(const std::string& url, const automation::GotoOptions& options = {}) override;
  void bring_to_front() override;
  void wait_for_timeout(std::int64_t ms) override;
  boost::json::value evaluate(const std::string& function_text) override;
  std::optional<std::string> url() const override { return url_; }

  // Closes the tab and waits until the browser confirms it.
  void close();
  bool is_closed() const { return closed_; }
  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  std::shared_ptr<CdpContext> context() const { return context_.lock(); }

  // Fed by the browser's event routing.
  void note_ready() { ready_ = true; }
  bool ready() const { return ready_; }

  // A tab that is busy, frozen or held by a dialog answers nothing on its session. One
  // whose set-up was not answered within kSetupBound of its attach, or that left a read
  // unanswered (note_stalled), is given up on: it is not listed and cannot be read, until
  // it answers again.
  static constexpr std::chrono::seconds kSetupBound{2};
  bool answering() const {
    return !stalled_ && (ready_ || Clock::now() < attached_at_ + kSetupBound);
  }
  void note_stalled();
  // A tab that new_page opened; a dialog in it is dismissed (nobody else is there to
  // answer it), while the user's own tabs are never touched.
  void note_opened_here() { opened_here_ = true; }
  bool opened_here() const { return opened_here_; }
  // evaluate, ending by `deadline` at the latest.
  // With `patient`, a tab given up on is still asked, and one still being set up is waited
  // for up to `deadline`: for a tab the caller cannot do without.
  boost::json::value evaluate_until(const std::string& function_text, Clock::time_point deadline,
                                    bool patient = false);
  void on_lifecycle(const boost::json::object& params);
  void on_frame_navigated(const boost::json::object& params);
  void on_navigated_within_document(const boost::json::object& params);
  void on_target_url(const std::string& url);
  void deliver_request(std::shared_ptr<CdpRequest> request);
  void mark_closed(const std::string& reason);

 private:
  std::shared_ptr<CdpBrowser> open_browser() const;
  bool saw_lifecycle(const std::string& loader_id, const std::string& name) const;
  void record_lifecycle(std::string loader_id, std::string name);

  std::weak_ptr<CdpBrowser> browser_;
  std::weak_ptr<CdpContext> context_;
  std::string target_id_;
  std::string session_id_;
  std::string url_;
  bool frame_url_seen_ = false;
  std::uint64_t same_document_navigations_ = 0;
  bool ready_ = false;
  Clock::time_point attached_at_ = Clock::now();
  bool stalled_ = false;
  bool opened_here_ = false;
  bool closed_ = false;
  std::string closed_reason_;
  // Shared so that dispatch can hold one while the list grows under it.
  std::vector<std::shared_ptr<const RequestHandler>> handlers_;
  struct LifecycleEntry {
    std::uint64_t seq;
    std::string loader_id;
    std::string name;  // "commit" for frameNavigated
  };
  std::deque<LifecycleEntry> lifecycle_;  // the main frame's, most recent last
  std::uint64_t lifecycle_seq_ = 0;
};

class CdpContext : public automation::BrowserContext,
                   public std::enable_shared_from_this<CdpContext> {
 public:
  // An empty id is the browser's default context.
  CdpContext(std::weak_ptr<CdpBrowser> browser, std::string id);

  std::optional<automation::PageList> pages() override;
  std::shared_ptr<automation::Page> new_page() override;
  boost::json::value storage_state() override;
  boost::json::value storage_state(const automation::StorageStateOptions& options) override;
  void on(std::string_view event, PageHandler handler) override;
  // The cap is the connection's, so it holds for every context of this browser.
  bool has_set_call_deadline() const override { return true; }
  void set_call_deadline(std::int64_t ms) override;

  const std::string& id() const { return id_; }
  // `announce`: raise the "page" event (not for the tabs found at connect time).
  void add_page(const std::shared_ptr<CdpPage>& page, bool announce);
  void remove_page(const CdpPage* page);

 private:
  std::shared_ptr<CdpBrowser> open_browser() const;

  std::weak_ptr<CdpBrowser> browser_;
  std::string id_;
  std::vector<std::shared_ptr<CdpPage>> pages_;
  std::vector<PageHandler> handlers_;
};

class CdpBrowserSession : public automation::CdpSession {
 public:
  CdpBrowserSession(std::weak_ptr<CdpBrowser> browser, std::string session_id)
      : browser_(std::move(browser)), session_id_(std::move(session_id)) {}
  boost::json::value send(const std::string& method,
                          const boost::json::object& params = {}) override;
  const std::string& session_id() const { return session_id_; }

 private:
  std::weak_ptr<CdpBrowser> browser_;
  std::string session_id_;
};

class CdpBrowser : public automation::Browser,
                   public EventSink,
                   public std::enable_shared_from_this<CdpBrowser> {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{30000};

  // Looks up the WebSocket through /json/version, opens it and attaches to every target.
  static std::shared_ptr<CdpBrowser> connect(const std::string& endpoint_url,
                                             std::chrono::milliseconds timeout = kConnectTimeout);

  // Attaches over a connection that is open already (a socket-less one in tests).
  static std::shared_ptr<CdpBrowser> attach(std::unique_ptr<Connection> connection,
                                            Clock::time_point deadline);

  explicit CdpBrowser(std::unique_ptr<Connection> connection);
  ~CdpBrowser() override;

  std::vector<std::shared_ptr<automation::BrowserContext>> contexts() override;
  std::shared_ptr<automation::BrowserContext> new_context() override;
  std::shared_ptr<automation::CdpSession> new_browser_cdp_session() override;
  void close() override;
  // The connection's cap: it holds for every context, page and session of this browser.
  bool has_set_call_deadline() const override { return true; }
  void set_call_deadline(std::int64_t ms) override;

  bool is_connected() const { return connection_->is_open(); }
  // Pumps events until the connection ends (true) or `limit` passes (false).
  bool wait_for_disconnect(std::chrono::milliseconds limit);
  Connection& connection() { return *connection_; }
  std::shared_ptr<CdpPage> page_for_target(const std::string& target_id) const;
  // Throws TargetClosedError once the connection is gone.
  void ensure_connected() const;

  void on_event(const std::string& session_id, const std::string& method,
                const boost::json::object& params) override;
  void on_disconnect(const std::string& reason) override;
  bool wants(std::string_view method) const override;
  Raw on_raw_event(std::string_view method, std::string_view message) override;

 private:
  struct Route {
    std::shared_ptr<CdpPage> page;
    bool child = false;  // an out-of-process iframe or a worker of the page
  };

  // The events handled, one table (browser.cpp) for the routing filter and the handlers.
  enum class Scope {
    browser,  // on the browser's own connection (no session)
    target,   // on a session we route: a page's, or one of its frames' or workers'
    page,     // on a page's own session only
  };
  struct Source {
    const std::string& session_id;
    Route route;  // empty for Scope::browser
  };
  using Handler = void (CdpBrowser::*)(const Source&, const boost::json::object& params);
  // Reads the event from the message's text instead (frequent events).
  using RawHandler = Raw (CdpBrowser::*)(std::string_view message);
  struct EventEntry {
    std::string_view name;
    Scope scope;
    Handler handler;
    RawHandler raw = nullptr;
  };
  static const EventEntry kEvents[];

  void handshake(Clock::time_point deadline);

  // Handlers of the table.
  void on_root_attached(const Source&, const boost::json::object& params);
  void on_root_detached(const Source&, const boost::json::object& params);
  void on_target_destroyed(const Source&, const boost::json::object& params);
  void on_target_crashed(const Source&, const boost::json::object& params);
  void on_target_info_changed(const Source&, const boost::json::object& params);
  void on_request_will_be_sent(const Source&, const boost::json::object& params);
  Raw read_request_will_be_sent(std::string_view message);
  void on_lifecycle_event(const Source&, const boost::json::object& params);
  void on_dialog_opening(const Source&, const boost::json::object& params);
  void on_frame_navigated(const Source&, const boost::json::object& params);
  void on_navigated_within_document(const Source&, const boost::json::object& params);
  void on_child_attached(const Source&, const boost::json::object& params);
  void on_child_detached(const Source&, const boost::json::object& params);
  void on_inspector_detached(const Source&, const boost::json::object& params);
  void on_inspector_crashed(const Source&, const boost::json::object& params);

  // The one way a request reaches its page, whichever reader read it.
  void deliver_request(network::RequestEvent&& event);
  void on_attached(const std::string& parent_session, const boost::json::object& params);
  void on_detached(const std::string& session_id, const std::string& reason);
  void close_page(std::shared_ptr<CdpPage> page, const std::string& reason);
  void release(const std::string& parent_session, const std::string& session_id, bool waiting);
  // Runs a target held at its start; `then` once the browser took it.
  void resume(const std::string& session_id, std::function<void()> then);
  std::shared_ptr<CdpContext> context_for(const std::string& browser_context_id) const;

  std::unique_ptr<Connection> connection_;
  bool attached_ = false;  // the connect sequence is done
  std::shared_ptr<CdpContext> default_context_;
  std::vector<std::shared_ptr<CdpContext>> created_contexts_;
  std::unordered_map<std::string, std::shared_ptr<CdpPage>> pages_;  // by targetId
  std::unordered_map<std::string, Route> routes_;                    // by sessionId
  int resumes_in_flight_ = 0;
};

}  // namespace cdp
