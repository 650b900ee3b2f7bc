#include "cdp/browser.hpp"

#include <algorithm>

#include "automation/errors.hpp"
#include "cdp/client.hpp"
#include "cdp/endpoint.hpp"
#include "cdp/protocol.hpp"
#include "cdp/websocket_transport.hpp"

namespace cdp {
namespace json = boost::json;
namespace pr = protocol;

namespace {

using protocol::flag;
using protocol::obj;
using protocol::str;

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Tabs that are not the user's pages: DevTools windows and extension UI.
bool is_tool_url(const std::string& url) {
  return starts_with(url, "devtools://") || starts_with(url, "chrome-extension://");
}

constexpr std::chrono::seconds kCloseGrace{2};

}  // namespace

std::shared_ptr<CdpBrowser> CdpBrowser::connect(const std::string& endpoint_url,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string ws_url = lookup_websocket_url(endpoint_url, timeout);
  const WebSocketAddress address = parse_websocket_url(ws_url);
  auto transport = std::make_unique<WebSocketTransport>();
  try {
    transport->connect(address.host, address.port, address.target, deadline);
  } catch (const automation::Error& e) {
    throw automation::Error("cannot open the DevTools WebSocket of " + endpoint_url + ": " +
                            e.what());
  }
  auto browser = std::make_shared<CdpBrowser>(std::make_unique<Connection>(std::move(transport)));
  try {
    browser->handshake(deadline);
  } catch (const automation::Error& e) {
    throw automation::Error("the DevTools protocol handshake with " + ws_url +
                            " failed: " + e.what());
  }
  return browser;
}

std::shared_ptr<CdpBrowser> CdpBrowser::attach(std::unique_ptr<Connection> connection,
                                               Clock::time_point deadline) {
  auto browser = std::make_shared<CdpBrowser>(std::move(connection));
  browser->handshake(deadline);
  return browser;
}

CdpBrowser::CdpBrowser(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {
  connection_->set_sink(this);
}

CdpBrowser::~CdpBrowser() {
  connection_->set_sink(nullptr);
  connection_->close();
}

void CdpBrowser::handshake(Clock::time_point deadline) {
  default_context_ = std::make_shared<CdpContext>(weak_from_this(), "");
  // Discovery makes the browser report URL changes (targetInfoChanged) and destructions.
  connection_->call("", pr::kSetDiscoverTargets, {{"discover", true}}, deadline);
  // Existing targets are reported before this reply.
  connection_->call("", pr::kSetAutoAttach, pr::auto_attach_params(), deadline);
  attached_ = true;
  // Tabs answer their set-up within moments. One that is busy or held by a dialog is given
  // up on after a short bound, so that what follows finds it unlisted instead of waiting.
  connection_->wait_until(
      [&] {
        return std::all_of(pages_.begin(), pages_.end(), [](const auto& p) {
          return p.second->ready() || p.second->is_closed();
        });
      },
      std::min(deadline, Clock::now() + CdpPage::kSetupBound));
}

void CdpBrowser::ensure_connected() const {
  if (!connection_->is_open()) {
    throw automation::TargetClosedError("Target page, context or browser has been closed (" +
                                        connection_->disconnect_reason() + ")");
  }
}

std::vector<std::shared_ptr<automation::BrowserContext>> CdpBrowser::contexts() {
  std::vector<std::shared_ptr<automation::BrowserContext>> out;
  out.push_back(default_context_);
  for (const auto& c : created_contexts_) out.push_back(c);
  return out;
}

std::shared_ptr<automation::BrowserContext> CdpBrowser::new_context() {
  ensure_connected();
  auto self = shared_from_this();
  json::value reply = connection_->call("", pr::kCreateBrowserContext, {{"disposeOnDetach", true}});
  const std::string id = reply.is_object() ? str(reply.as_object(), "browserContextId") : "";
  if (id.empty()) throw automation::ProtocolError("Target.createBrowserContext gave no id");
  auto ctx = std::make_shared<CdpContext>(weak_from_this(), id);
  created_contexts_.push_back(ctx);
  return ctx;
}

std::shared_ptr<automation::CdpSession> CdpBrowser::new_browser_cdp_session() {
  ensure_connected();
  auto self = shared_from_this();
  json::value reply = connection_->call("", pr::kAttachToBrowserTarget, {});
  const std::string id = reply.is_object() ? str(reply.as_object(), "sessionId") : "";
  if (id.empty()) throw automation::ProtocolError("Target.attachToBrowserTarget gave no session");
  return std::make_shared<CdpBrowserSession>(weak_from_this(), id);
}

void CdpBrowser::close() {
  connection_->stop_user_handlers();
  // The connection closes on every way out, an interrupt of the call below included.
  struct Close {
    Connection& connection;
    ~Close() { connection.close(); }
  } close{*connection_};
  if (connection_->is_open()) {
    // Stop pausing new targets, and handle (resume) every attach that came before the
    // reply: a target left paused would stay blank after we are gone. Auto-attach stays
    // on: turning it off makes the browser detach every session before it answers, which
    // costs a few hundred microseconds per open tab; the socket's end detaches them anyway.
    try {
      auto self = shared_from_this();
      const auto deadline = connection_->capped(Clock::now() + kCloseGrace);
      connection_->call(
          "", pr::kSetAutoAttach,
          {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}, deadline);
      // Nothing we paused stays paused: the resumes sent so far are taken in before we go.
      connection_->wait_until([&] { return resumes_in_flight_ == 0; }, deadline);
    } catch (const automation::Error&) {
      // Closing anyway: the connection is going or the browser is not answering.
    }
  }
}

bool CdpBrowser::wait_for_disconnect(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  try {
    connection_->wait_until([&] { return !connection_->is_open(); },
                            connection_->capped(Clock::now() + limit));
  } catch (const automation::TargetClosedError&) {
  }
  return !connection_->is_open();
}

std::shared_ptr<CdpPage> CdpBrowser::page_for_target(const std::string& target_id) const {
  auto it = pages_.find(target_id);
  return it == pages_.end() ? nullptr : it->second;
}

std::shared_ptr<CdpContext> CdpBrowser::context_for(const std::string& browser_context_id) const {
  for (const auto& c : created_contexts_) {
    if (c->id() == browser_context_id) return c;
  }
  // Contexts made by other clients count as the default one.
  return default_context_;
}

void CdpBrowser::release(const std::string& parent_session, const std::string& session_id,
                         bool waiting) {
  auto detach = [this, parent_session, session_id] {
    connection_->send(parent_session, pr::kDetachFromTarget, {{"sessionId", session_id}});
  };
  if (!waiting) return detach();
  // Detached before it took the resume, a target (a service worker, say) stays paused.
  resume(session_id, detach);
}

void CdpBrowser::resume(const std::string& session_id, std::function<void()> then) {
  ++resumes_in_flight_;
  const std::int64_t sent = connection_->send(session_id, pr::kRunIfWaitingForDebugger, {},
                                              [this, then = std::move(then)] {
                                                --resumes_in_flight_;
                                                if (then) then();
                                              });
  if (sent == 0) --resumes_in_flight_;
}

void CdpBrowser::on_attached(const std::string& parent_session, const json::object& params) {
  const std::string session_id = str(params, "sessionId");
  const json::object& info = obj(params, "targetInfo");
  const std::string type = str(info, "type");
  const std::string target_id = str(info, "targetId");
  const bool waiting = flag(params, "waitingForDebugger");
  if (session_id.empty()) return;

  if (parent_session.empty()) {
    const std::string url = str(info, "url");
    if (type == "page" && !is_tool_url(url) && !target_id.empty() && !pages_.count(target_id)) {
      auto ctx = context_for(str(info, "browserContextId"));
      auto page = std::make_shared<CdpPage>(weak_from_this(), ctx, target_id, session_id, url);
      pages_[target_id] = page;
      routes_[session_id] = Route{page, false};
      // In order, without waiting: the browser runs one session's commands in order, and
      // the resume comes last so that nothing the page does is missed.
      connection_->send(session_id, pr::kNetworkEnable,
                        pr::network_enable_params(Transport::kMaxMessage));
      connection_->send(session_id, pr::kPageEnable);
      connection_->send(session_id, pr::kSetLifecycleEventsEnabled, {{"enabled", true}});
      connection_->send(session_id, pr::kSetAutoAttach, pr::auto_attach_params());
      std::weak_ptr<CdpPage> weak = page;
      resume(session_id, [weak] {
        if (auto p = weak.lock()) p->note_ready();
      });
      ctx->add_page(page, attached_);
      return;
    }
    if (type == "browser") return;  // our own browser session
    release("", session_id, waiting);
    return;
  }

  auto parent = routes_.find(parent_session);
  if (parent == routes_.end() || (type != "iframe" && type != "worker")) {
    release(parent_session, session_id, waiting);
    return;
  }
  // An out-of-process iframe or a dedicated worker: its requests are the page's and are
  // reported only on its own session.
  routes_[session_id] = Route{parent->second.page, true};
  connection_->send(session_id, pr::kNetworkEnable,
                    pr::network_enable_params(Transport::kMaxMessage));
  connection_->send(session_id, pr::kSetAutoAttach, pr::auto_attach_params());
  resume(session_id, {});
}

// By value: the caller may hand in a pointer held by an entry erased below.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void CdpBrowser::close_page(std::shared_ptr<CdpPage> page, const std::string& reason) {
  if (!page) return;
  std::vector<std::string> sessions;
  for (const auto& [sid, route] : routes_) {
    if (route.page == page) sessions.push_back(sid);
  }
  for (const auto& sid : sessions) {
    routes_.erase(sid);
    connection_->close_session(sid, reason);
  }
  pages_.erase(page->target_id());
  if (auto ctx = page->context()) ctx->remove_page(page.get());
  page->mark_closed(reason);
}

void CdpBrowser::on_detached(const std::string& session_id, const std::string& reason) {
  auto it = routes_.find(session_id);
  if (it == routes_.end()) {
    connection_->close_session(session_id, reason);
    return;
  }
  if (it->second.child) {
    routes_.erase(it);
    connection_->close_session(session_id, reason);
    return;
  }
  close_page(it->second.page, reason);
}

const CdpBrowser::EventEntry CdpBrowser::kEvents[] = {
    {pr::kAttachedToTarget, Scope::browser, &CdpBrowser::on_root_attached},
    {pr::kDetachedFromTarget, Scope::browser, &CdpBrowser::on_root_detached},
    {pr::kTargetDestroyed, Scope::browser, &CdpBrowser::on_target_destroyed},
    {pr::kTargetCrashed, Scope::browser, &CdpBrowser::on_target_crashed},
    {pr::kTargetInfoChanged, Scope::browser, &CdpBrowser::on_target_info_changed},
    {pr::kRequestWillBeSent, Scope::target, &CdpBrowser::on_request_will_be_sent,
     &CdpBrowser::read_request_will_be_sent},
    {pr::kAttachedToTarget, Scope::target, &CdpBrowser::on_child_attached},
    {pr::kDetachedFromTarget, Scope::target, &CdpBrowser::on_child_detached},
    {pr::kInspectorDetached, Scope::target, &CdpBrowser::on_inspector_detached},
    {pr::kInspectorTargetCrashed, Scope::target, &CdpBrowser::on_inspector_crashed},
    {pr::kLifecycleEvent, Scope::page, &CdpBrowser::on_lifecycle_event},
    {pr::kFrameNavigated, Scope::page, &CdpBrowser::on_frame_navigated},
    {pr::kNavigatedWithinDocument, Scope::page, &CdpBrowser::on_navigated_within_document},
    {pr::kJavascriptDialogOpening, Scope::page, &CdpBrowser::on_dialog_opening},
};

bool CdpBrowser::wants(std::string_view method) const {
  return std::any_of(std::begin(kEvents), std::end(kEvents),
                     [&](const EventEntry& e) { return e.name == method; });
}

void CdpBrowser::on_event(const std::string& session_id, const std::string& method,
                          const json::object& params) {
  for (const EventEntry& e : kEvents) {
    if (e.name != method || (e.scope == Scope::browser) != session_id.empty()) continue;
    Source source{session_id, {}};
    if (e.scope != Scope::browser) {
      auto it = routes_.find(session_id);
      if (it == routes_.end()) return;
      if (e.scope == Scope::page && it->second.child) return;
      source.route = it->second;
    }
    (this->*e.handler)(source, params);
    return;
  }
}

EventSink::Raw CdpBrowser::on_raw_event(std::string_view method, std::string_view message) {
  for (const EventEntry& e : kEvents) {
    if (e.raw && e.name == method) return (this->*e.raw)(message);
  }
  return Raw::not_handled;
}

void CdpBrowser::on_root_attached(const Source&, const json::object& params) {
  on_attached("", params);
}

void CdpBrowser::on_root_detached(const Source&, const json::object& params) {
  on_detached(str(params, "sessionId"), "the page was closed");
}

void CdpBrowser::on_target_destroyed(const Source&, const json::object& params) {
  close_page(page_for_target(str(params, "targetId")), "the page was closed");
}

void CdpBrowser::on_target_crashed(const Source&, const json::object& params) {
  close_page(page_for_target(str(params, "targetId")), "the page crashed");
}

void CdpBrowser::on_target_info_changed(const Source&, const json::object& params) {
  const json::object& info = obj(params, "targetInfo");
  if (auto page = page_for_target(str(info, "targetId"))) page->on_target_url(str(info, "url"));
}

void CdpBrowser::on_request_will_be_sent(const Source& source, const json::object& params) {
  deliver_request(network::request_event_of(source.session_id, params));
}

EventSink::Raw CdpBrowser::read_request_will_be_sent(std::string_view message) {
  network::RequestEvent event;
  switch (network::read_request_event(message, event)) {
    case network::ReadResult::ok:
      deliver_request(std::move(event));
      return Raw::handled;
    case network::ReadResult::malformed:
      return Raw::malformed;
    case network::ReadResult::unusual:
      break;
  }
  return Raw::not_handled;
}

void CdpBrowser::deliver_request(network::RequestEvent&& event) {
  // Only the sessions we route report requests that count: a page's and its children's.
  auto it = event.session_id.empty() ? routes_.end() : routes_.find(event.session_id);
  if (it == routes_.end()) return;
  if (starts_with(event.url, "data:")) return;
  const std::shared_ptr<CdpPage> page = it->second.page;
  page->deliver_request(std::make_shared<CdpRequest>(weak_from_this(), std::move(event)));
}

void CdpBrowser::on_dialog_opening(const Source& source, const json::object&) {
  // An alert, confirm, prompt or beforeunload holds its tab until it is answered.
  if (source.route.page->opened_here()) {
    connection_->send(source.session_id, pr::kHandleJavaScriptDialog, {{"accept", false}});
  }
}

void CdpBrowser::on_lifecycle_event(const Source& source, const json::object& params) {
  source.route.page->on_lifecycle(params);
}

void CdpBrowser::on_frame_navigated(const Source& source, const json::object& params) {
  source.route.page->on_frame_navigated(params);
}

void CdpBrowser::on_navigated_within_document(const Source& source, const json::object& params) {
  source.route.page->on_navigated_within_document(params);
}

void CdpBrowser::on_child_attached(const Source& source, const json::object& params) {
  on_attached(source.session_id, params);
}

void CdpBrowser::on_child_detached(const Source&, const json::object& params) {
  on_detached(str(params, "sessionId"), "the frame was detached");
}

void CdpBrowser::on_inspector_detached(const Source& source, const json::object& params) {
  const std::string why = str(params, "reason");
  on_detached(source.session_id, why.empty() ? "the page was closed" : why);
}

void CdpBrowser::on_inspector_crashed(const Source& source, const json::object&) {
  if (source.route.child) {
    on_detached(source.session_id, "the frame crashed");
  } else {
    close_page(source.route.page, "the page crashed");
  }
}

void CdpBrowser::on_disconnect(const std::string& reason) {
  auto pages = pages_;
  for (auto& [id, page] : pages) close_page(page, reason);
  routes_.clear();
}

json::value CdpBrowserSession::send(const std::string& method, const json::object& params) {
  auto browser = browser_.lock();
  if (!browser) throw automation::TargetClosedError("the browser connection is gone");
  browser->ensure_connected();
  return browser->connection().call(session_id_, method, params);
}

}  // namespace cdp
