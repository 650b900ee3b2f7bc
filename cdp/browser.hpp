#pragma once

// The browser: it owns the connection and the state of every target it has seen. Contexts,
// pages, requests and sessions reach it through a weak pointer, so a handle that outlives
// its browser fails cleanly with TargetClosedError instead of keeping the connection alive.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/automation.hpp"
#include "cdp/connection.hpp"
#include "cdp/context.hpp"
#include "cdp/network.hpp"
#include "cdp/page.hpp"
#include "cdp/session.hpp"

namespace cdp {

class CdpBrowser : public automation::Browser,
                   public EventSink,
                   public std::enable_shared_from_this<CdpBrowser> {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{30000};

  // Looks up the WebSocket through /json/version, opens it and attaches to every target.
  // The WebSocket is opened on the endpoint's own host and port; when the answer named
  // another, `on_other_address` is told the URL it named.
  static std::shared_ptr<CdpBrowser> connect(
      const std::string& endpoint_url, std::chrono::milliseconds timeout = kConnectTimeout,
      const std::function<void(const std::string&)>& on_other_address = {});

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
  void ensure_connected() const { connection_->ensure_open(); }
  // The browser behind a handle, connected; TargetClosedError once it or its connection is
  // gone.
  static std::shared_ptr<CdpBrowser> open(const std::weak_ptr<CdpBrowser>& browser);

  const EventType* find(std::string_view method) const override;
  void on_event(const EventType& type, Session& session,
                const boost::json::object& params) override;
  void on_disconnect(const std::string& reason) override;
  ReadResult on_raw_event(const EventType& type, std::string_view message) override;

  // What a followed target's session carries: the page it belongs to.
  struct Route : Session::Subscriber {
    Route(std::shared_ptr<CdpPage> p, bool c) : page(std::move(p)), child(c) {}
    std::shared_ptr<CdpPage> page;
    bool child = false;  // an out-of-process iframe or a worker of the page
    std::vector<std::weak_ptr<Session>> children;  // of a page's own session
  };

  // The handlers of the event table (browser.cpp): for an event on the root session, and
  // for one on a followed target's session.
  using RootHandler = void (CdpBrowser::*)(const boost::json::object& params);
  using TargetHandler = void (CdpBrowser::*)(Session& session, const Route& route,
                                             const boost::json::object& params);
  // Reads the event from the message's text instead (frequent events).
  using RawHandler = ReadResult (CdpBrowser::*)(std::string_view message);

 private:
  void handshake(Clock::time_point deadline);

  // Handlers of the table.
  void on_root_attached(const boost::json::object& params);
  void on_root_detached(const boost::json::object& params);
  void on_target_destroyed(const boost::json::object& params);
  void on_target_crashed(const boost::json::object& params);
  void on_target_info_changed(const boost::json::object& params);
  void on_request_will_be_sent(Session&, const Route&, const boost::json::object& params);
  ReadResult read_request_will_be_sent(std::string_view message);
  void on_lifecycle_event(Session&, const Route&, const boost::json::object& params);
  void on_dialog_opening(Session&, const Route&, const boost::json::object& params);
  void on_frame_navigated(Session&, const Route&, const boost::json::object& params);
  void on_navigated_within_document(Session&, const Route&, const boost::json::object& params);
  void on_child_attached(Session&, const Route&, const boost::json::object& params);
  void on_child_detached(Session&, const Route&, const boost::json::object& params);
  void on_inspector_detached(Session&, const Route&, const boost::json::object& params);
  void on_inspector_crashed(Session&, const Route&, const boost::json::object& params);

  // The one way a request reaches its page, whichever reader read it.
  // `text`: the event, when only its head was read (the rest is read when asked for).
  void deliver_request(Session& session, network::RequestEvent&& event, std::string_view text = {});
  void on_attached(Session& parent, const boost::json::object& params);
  // `paused`: the target waits for its resume (it attached waiting for the debugger).
  void adopt_page(const std::string& session_id, const std::string& target_id,
                  const std::string& url, const std::string& browser_context_id, bool paused);
  void adopt_child(const std::shared_ptr<CdpPage>& page, const std::string& session_id,
                   bool paused);
  void on_detached(const std::string& session_id, const std::string& reason);
  void close_page(std::shared_ptr<CdpPage> page, const std::string& reason);
  void release(Session& parent, const std::string& session_id, bool waiting);
  // Runs a target held at its start; `then` once the browser took it. Only the resumes of
  // targets that are `paused` are waited for at close: one that never was stays as it is.
  void resume(Session& session, std::function<void()> then, bool paused = true);
  std::shared_ptr<CdpContext> context_for(const std::string& browser_context_id) const;

  std::unique_ptr<Connection> connection_;
  bool attached_ = false;  // the connect sequence is done
  std::shared_ptr<CdpContext> default_context_;
  std::vector<std::shared_ptr<CdpContext>> created_contexts_;
  std::unordered_map<std::string, std::shared_ptr<CdpPage>> pages_;  // by targetId
  int resumes_in_flight_ = 0;                                        // of paused targets
};

}  // namespace cdp
