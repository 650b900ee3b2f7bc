#include "cdp/browser.hpp"

#include <algorithm>
#include <bitset>

#include "automation/errors.hpp"
#include "cdp/browser_session.hpp"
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

// One entry per event handled: the routing filter and the handlers at once.
struct EventType {
  std::string_view name;
  CdpBrowser::RootHandler on_root = nullptr;      // on the browser's own session
  CdpBrowser::TargetHandler on_target = nullptr;  // on a session we follow
  bool page_only = false;                         // not on a page's frames or workers
  CdpBrowser::RawHandler raw = nullptr;
};

std::shared_ptr<CdpBrowser> CdpBrowser::connect(
    const std::string& endpoint_url, std::chrono::milliseconds timeout,
    const std::function<void(const std::string&)>& on_other_address) {
  const auto deadline = Clock::now() + timeout;
  const WebSocketAddress named = parse_websocket_url(lookup_websocket_url(endpoint_url, timeout));
  const WebSocketAddress address = websocket_address_at(endpoint_url, named);
  if ((address.host != named.host || address.port != named.port) && on_other_address) {
    on_other_address(named.url);
  }
  const std::string& ws_url = address.url;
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
  connection_->set_owner(weak_from_this());
  default_context_ = std::make_shared<CdpContext>(weak_from_this(), "");
  // Discovery makes the browser report URL changes (targetInfoChanged) and destructions.
  Session& root = *connection_->root();
  // Both in flight at once: the browser runs them in order, and existing targets are
  // reported before the second reply.
  const std::int64_t discover = root.start(pr::kSetDiscoverTargets, {{"discover", true}}, deadline);
  const std::int64_t attach = root.start(pr::kSetAutoAttach, pr::auto_attach_params(), deadline);
  root.finish(discover, deadline);
  root.finish(attach, deadline);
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

std::shared_ptr<CdpBrowser> CdpBrowser::open(const std::weak_ptr<CdpBrowser>& browser) {
  auto open = browser.lock();
  if (!open) throw automation::TargetClosedError(closed_message("the connection was closed"));
  open->ensure_connected();
  return open;
}

std::vector<std::shared_ptr<automation::BrowserContext>> CdpBrowser::contexts() {
  std::vector<std::shared_ptr<automation::BrowserContext>> out;
  out.push_back(default_context_);
  for (const auto& c : created_contexts_) out.push_back(c);
  return out;
}

std::shared_ptr<automation::BrowserContext> CdpBrowser::new_context() {
  ensure_connected();
  json::value reply =
      connection_->root()->call(pr::kCreateBrowserContext, {{"disposeOnDetach", true}});
  const std::string id = reply.is_object() ? str(reply.as_object(), "browserContextId") : "";
  if (id.empty()) throw automation::ProtocolError("Target.createBrowserContext gave no id");
  auto ctx = std::make_shared<CdpContext>(weak_from_this(), id);
  created_contexts_.push_back(ctx);
  return ctx;
}

std::shared_ptr<automation::CdpSession> CdpBrowser::new_browser_cdp_session() {
  ensure_connected();
  json::value reply = connection_->root()->call(pr::kAttachToBrowserTarget, {});
  const std::string id = reply.is_object() ? str(reply.as_object(), "sessionId") : "";
  if (id.empty()) throw automation::ProtocolError("Target.attachToBrowserTarget gave no session");
  return std::make_shared<CdpBrowserSession>(connection_->session(id));
}

void CdpBrowser::set_call_deadline(std::int64_t ms) {
  connection_->set_call_cap(ms > 0 ? std::optional(Clock::now() + std::chrono::milliseconds(ms))
                                   : std::nullopt);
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
      connection_->root()->call(
          pr::kSetAutoAttach,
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

void CdpBrowser::release(Session& parent, const std::string& session_id, bool waiting) {
  auto detach = [parent = parent.shared_from_this(), session_id] {
    parent->send(pr::kDetachFromTarget, {{"sessionId", session_id}});
  };
  if (!waiting) return detach();
  // Detached before it took the resume, a target (a service worker, say) stays paused.
  resume(*connection_->session(session_id), detach);
}

void CdpBrowser::resume(Session& session, std::function<void()> then, bool paused) {
  const int counted = paused ? 1 : 0;
  resumes_in_flight_ += counted;
  const std::int64_t sent =
      session.send(pr::kRunIfWaitingForDebugger, {}, [this, counted, then = std::move(then)] {
        resumes_in_flight_ -= counted;
        if (then) then();
      });
  if (sent == 0) resumes_in_flight_ -= counted;
}

void CdpBrowser::on_attached(Session& parent, const json::object& params) {
  const std::string session_id = str(params, "sessionId");
  const json::object& info = obj(params, "targetInfo");
  const std::string type = str(info, "type");
  const std::string target_id = str(info, "targetId");
  const bool waiting = flag(params, "waitingForDebugger");
  if (session_id.empty()) return;

  if (parent.is_root()) {
    const std::string url = str(info, "url");
    if (type == "page" && !is_tool_url(url) && !target_id.empty() && !pages_.count(target_id)) {
      return adopt_page(session_id, target_id, url, str(info, "browserContextId"), waiting);
    }
    if (type == "browser") return;  // our own browser session
    return release(parent, session_id, waiting);
  }
  const auto* parent_route = static_cast<const Route*>(parent.subscriber().get());
  if (!parent_route || (type != "iframe" && type != "worker")) {
    return release(parent, session_id, waiting);
  }
  adopt_child(parent_route->page, session_id, waiting);
}

void CdpBrowser::adopt_page(const std::string& session_id, const std::string& target_id,
                            const std::string& url, const std::string& browser_context_id,
                            bool paused) {
  auto ctx = context_for(browser_context_id);
  const auto session = connection_->session(session_id);
  auto page = std::make_shared<CdpPage>(weak_from_this(), ctx, target_id, session, url);
  pages_[target_id] = page;
  session->subscribe(std::make_shared<Route>(page, false));
  // In order, without waiting: the browser runs one session's commands in order, and the
  // resume comes last so that nothing the page does is missed.
  session->send(pr::kNetworkEnable, pr::network_enable_params(Transport::kMaxMessage));
  session->send(pr::kPageEnable);
  session->send(pr::kSetLifecycleEventsEnabled, {{"enabled", true}});
  session->send(pr::kSetAutoAttach, pr::auto_attach_params());
  std::weak_ptr<CdpPage> weak = page;
  resume(
      *session,
      [weak] {
        if (auto p = weak.lock()) p->note_ready();
      },
      paused);
  ctx->add_page(page, attached_);
}

// An out-of-process iframe or a dedicated worker: its requests are the page's and are
// reported only on its own session.
void CdpBrowser::adopt_child(const std::shared_ptr<CdpPage>& page, const std::string& session_id,
                             bool paused) {
  const auto child = connection_->session(session_id);
  child->subscribe(std::make_shared<Route>(page, true));
  // The page's own session closes its children with it.
  if (auto* own = static_cast<Route*>(page->session()->subscriber().get())) {
    auto& children = own->children;
    children.erase(
        std::remove_if(children.begin(), children.end(), [](const auto& c) { return c.expired(); }),
        children.end());
    children.push_back(child);
  }
  child->send(pr::kNetworkEnable, pr::network_enable_params(Transport::kMaxMessage));
  child->send(pr::kSetAutoAttach, pr::auto_attach_params());
  resume(*child, {}, paused);
}

// By value: the caller may hand in a pointer held by an entry erased below.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void CdpBrowser::close_page(std::shared_ptr<CdpPage> page, const std::string& reason) {
  if (!page) return;
  const std::shared_ptr<Session> session = page->session();
  if (const auto* own = static_cast<const Route*>(session->subscriber().get())) {
    const auto children = own->children;
    for (const auto& weak : children) {
      if (auto child = weak.lock()) child->close(reason);
    }
  }
  session->close(reason);
  pages_.erase(page->target_id());
  if (auto ctx = page->context()) ctx->remove_page(page.get());
  page->mark_closed(reason);
}

void CdpBrowser::on_detached(const std::string& session_id, const std::string& reason) {
  Session* session = connection_->find_session(session_id);
  if (!session || session->is_root()) return;
  const auto* route = static_cast<const Route*>(session->subscriber().get());
  if (!route || route->child) return session->close(reason);
  close_page(route->page, reason);
}

const EventType* CdpBrowser::find(std::string_view method) const {
  using B = CdpBrowser;
  static const EventType kEvents[] = {
      {pr::kAttachedToTarget, &B::on_root_attached, &B::on_child_attached},
      {pr::kDetachedFromTarget, &B::on_root_detached, &B::on_child_detached},
      {pr::kTargetDestroyed, &B::on_target_destroyed},
      {pr::kTargetCrashed, &B::on_target_crashed},
      {pr::kTargetInfoChanged, &B::on_target_info_changed},
      {pr::kRequestWillBeSent, nullptr, &B::on_request_will_be_sent, false,
       &B::read_request_will_be_sent},
      {pr::kInspectorDetached, nullptr, &B::on_inspector_detached},
      {pr::kInspectorTargetCrashed, nullptr, &B::on_inspector_crashed},
      {pr::kLifecycleEvent, nullptr, &B::on_lifecycle_event, true},
      {pr::kFrameNavigated, nullptr, &B::on_frame_navigated, true},
      {pr::kNavigatedWithinDocument, nullptr, &B::on_navigated_within_document, true},
      {pr::kJavascriptDialogOpening, nullptr, &B::on_dialog_opening, true},
  };
  // Most messages are network events handled nowhere: told apart at once by a mark of
  // their name (its length, its middle and its last letter) that no handled one has.
  auto mark = [](std::string_view name) -> std::size_t {
    if (name.empty()) return 0;
    const std::size_t middle = static_cast<unsigned char>(name[name.size() / 2]);
    const std::size_t last = static_cast<unsigned char>(name.back());
    return (name.size() * 131 + middle * 31 + last) % 512;
  };
  static const std::bitset<512> kMarks = [&] {
    std::bitset<512> marks;
    for (const EventType& e : kEvents) marks.set(mark(e.name));
    return marks;
  }();
  if (!kMarks.test(mark(method))) return nullptr;
  for (const EventType& e : kEvents) {
    if (e.name == method) return &e;
  }
  return nullptr;
}

void CdpBrowser::on_event(const EventType& type, Session& session, const json::object& params) {
  if (session.is_root()) {
    if (type.on_root) (this->*type.on_root)(params);
    return;
  }
  // Held: the handler may close the session, which lets go of its route.
  const std::shared_ptr<Session::Subscriber> route = session.subscriber();
  if (!type.on_target || !route) return;
  const auto& r = static_cast<const Route&>(*route);
  if (type.page_only && r.child) return;
  (this->*type.on_target)(session, r, params);
}

ReadResult CdpBrowser::on_raw_event(const EventType& type, std::string_view message) {
  return type.raw ? (this->*type.raw)(message) : ReadResult::unusual;
}

void CdpBrowser::on_root_attached(const json::object& params) {
  on_attached(*connection_->root(), params);
}

void CdpBrowser::on_root_detached(const json::object& params) {
  on_detached(str(params, "sessionId"), "the page was closed");
}

void CdpBrowser::on_target_destroyed(const json::object& params) {
  close_page(page_for_target(str(params, "targetId")), "the page was closed");
}

void CdpBrowser::on_target_crashed(const json::object& params) {
  close_page(page_for_target(str(params, "targetId")), "the page crashed");
}

void CdpBrowser::on_target_info_changed(const json::object& params) {
  const json::object& info = obj(params, "targetInfo");
  if (auto page = page_for_target(str(info, "targetId"))) page->on_target_url(str(info, "url"));
}

void CdpBrowser::on_request_will_be_sent(Session& session, const Route&,
                                         const json::object& params) {
  deliver_request(session, network::request_event_of(session.id(), params));
}

ReadResult CdpBrowser::read_request_will_be_sent(std::string_view message) {
  network::RequestEvent event;
  // The head first: the rest is read only for a request somebody looks into.
  const bool head = network::read_request_event_head(message, event) == ReadResult::ok;
  if (!head) {
    const ReadResult read = network::read_request_event(message, event);
    if (read != ReadResult::ok) return read;
  }
  // Only the sessions we follow report requests that count: a page's and its children's.
  if (Session* session = connection_->find_session(event.session_id);
      session && !session->is_root()) {
    deliver_request(*session, std::move(event), head ? message : std::string_view{});
  }
  return ReadResult::ok;
}

void CdpBrowser::deliver_request(Session& session, network::RequestEvent&& event,
                                 std::string_view text) {
  const std::shared_ptr<Session::Subscriber> route = session.subscriber();
  if (!route || starts_with(event.url, "data:")) return;
  const std::shared_ptr<CdpPage> page = static_cast<const Route&>(*route).page;
  auto from = session.shared_from_this();
  page->deliver_request(
      text.empty()
          ? std::make_shared<CdpRequest>(std::move(from), std::move(event))
          : std::make_shared<CdpRequest>(std::move(from), std::move(event), std::string(text)));
}

void CdpBrowser::on_dialog_opening(Session& session, const Route& route, const json::object&) {
  // An alert, confirm, prompt or beforeunload holds its tab until it is answered.
  if (route.page->opened_here()) {
    session.send(pr::kHandleJavaScriptDialog, {{"accept", false}});
  }
}

void CdpBrowser::on_lifecycle_event(Session&, const Route& route, const json::object& params) {
  route.page->on_lifecycle(params);
}

void CdpBrowser::on_frame_navigated(Session&, const Route& route, const json::object& params) {
  route.page->on_frame_navigated(params);
}

void CdpBrowser::on_navigated_within_document(Session&, const Route& route,
                                              const json::object& params) {
  route.page->on_navigated_within_document(params);
}

void CdpBrowser::on_child_attached(Session& session, const Route&, const json::object& params) {
  on_attached(session, params);
}

void CdpBrowser::on_child_detached(Session&, const Route&, const json::object& params) {
  on_detached(str(params, "sessionId"), "the frame was detached");
}

void CdpBrowser::on_inspector_detached(Session& session, const Route&, const json::object& params) {
  const std::string why = str(params, "reason");
  on_detached(session.id(), why.empty() ? "the page was closed" : why);
}

void CdpBrowser::on_inspector_crashed(Session& session, const Route& route, const json::object&) {
  if (route.child) {
    on_detached(session.id(), "the frame crashed");
  } else {
    close_page(route.page, "the page crashed");
  }
}

void CdpBrowser::on_disconnect(const std::string& reason) {
  auto pages = pages_;
  for (auto& [id, page] : pages) close_page(page, reason);
}

}  // namespace cdp
