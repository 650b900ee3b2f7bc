#include "cdp/page.hpp"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <limits>

#include "automation/errors.hpp"
#include "cdp/browser.hpp"
#include "cdp/protocol.hpp"

namespace cdp {
namespace json = boost::json;
namespace pr = protocol;

namespace {

using protocol::str;

constexpr std::size_t kLifecycleMemory = 256;
constexpr int kCloseAttempts = 3;
constexpr std::chrono::seconds kCloseConfirm{5};
constexpr std::chrono::seconds kSameDocumentGrace{2};
// A tab closed while its navigation waits ends that navigation as aborted; newer Chromium
// (158) answers so just before it tells of the tab's end.
constexpr std::chrono::seconds kAbortedGrace{1};
constexpr std::string_view kAborted = "net::ERR_ABORTED";
// A plain wait hands out events in batches, each at most this late: a busy page then costs
// one wake-up per batch instead of one per message.
constexpr std::chrono::milliseconds kTimeoutGather{2};

constexpr std::int64_t kServerError = -32000;
constexpr std::string_view kContextGone = "Inspected target navigated or closed";

// The lifecycle event a wait_until value waits for.
std::string lifecycle_name(const std::string& wait_until) {
  if (wait_until == "domcontentloaded") return "DOMContentLoaded";
  if (wait_until == "load") return "load";
  if (wait_until == "commit") return "commit";
  if (wait_until == "networkidle") return "networkIdle";
  throw automation::Error(
      "wait_until must be one of \"domcontentloaded\", \"load\", "
      "\"commit\", \"networkidle\"; got \"" +
      wait_until + "\"");
}

// An evaluate reply's value; what the script threw is an Error with its message.
json::value evaluate_result(json::value& reply) {
  json::object empty;
  json::object& r = reply.is_object() ? reply.as_object() : empty;
  if (const json::value* ed = r.if_contains("exceptionDetails"); ed && ed->is_object()) {
    const json::object& details = ed->as_object();
    std::string message;
    if (const json::value* ex = details.if_contains("exception"); ex && ex->is_object()) {
      const json::object& exception = ex->as_object();
      message = str(exception, "description");
      if (message.empty()) {
        if (const json::value* v = exception.if_contains("value")) {
          message = v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
        }
      }
    }
    if (message.empty()) message = str(details, "text");
    if (message.empty()) message = "the script threw";
    throw automation::Error(message);
  }
  json::value* rv = r.if_contains("result");
  if (!rv || !rv->is_object()) return nullptr;
  json::object& result = rv->as_object();
  // Moved out: a result may be megabytes (a page's local storage).
  if (json::value* v = result.if_contains("value")) return std::move(*v);
  const std::string special = str(result, "unserializableValue");
  if (special == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (special == "Infinity") return std::numeric_limits<double>::infinity();
  if (special == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (special == "-0") return -0.0;
  if (!special.empty()) return json::string(special);  // bigint: "123n"
  return nullptr;                                      // undefined, functions, symbols
}

}  // namespace

CdpPage::CdpPage(std::weak_ptr<CdpBrowser> browser, std::weak_ptr<CdpContext> context,
                 std::string target_id, std::shared_ptr<Session> session, std::string url)
    : browser_(std::move(browser)),
      context_(std::move(context)),
      target_id_(std::move(target_id)),
      session_(std::move(session)),
      url_(std::move(url)) {}

std::shared_ptr<CdpBrowser> CdpPage::open_browser() const {
  if (closed_) {
    throw automation::TargetClosedError(closed_message(closed_reason_));
  }
  return CdpBrowser::open(browser_);
}

void CdpPage::on(std::string_view event, RequestHandler handler) {
  if (event != "request") {
    throw automation::Error("a page has no event \"" + std::string(event) + "\"");
  }
  if (handler) handlers_.push_back(std::make_shared<const RequestHandler>(std::move(handler)));
}

void CdpPage::deliver_request(std::shared_ptr<CdpRequest> request) {
  if (closed_) return;
  auto browser = browser_.lock();
  if (!browser) return;
  Connection* conn = &browser->connection();
  // Handlers are read when the event is dispatched, so one registered by an earlier
  // handler (a page handler, say) sees this request.
  conn->post([self = shared_from_this(), request = std::move(request), conn] {
    // Those registered by these handlers see the next request, not this one.
    const std::size_t n = self->handlers_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::shared_ptr<const RequestHandler> h = self->handlers_[i];
      conn->run_handler([&] { (*h)(request); });
    }
  });
}

void CdpPage::record_lifecycle(std::string loader_id, std::string name) {
  lifecycle_.push_back({++lifecycle_seq_, std::move(loader_id), std::move(name)});
  if (lifecycle_.size() > kLifecycleMemory) lifecycle_.pop_front();
}

bool CdpPage::saw_lifecycle(const std::string& loader_id, const std::string& name) const {
  std::uint64_t committed = 0;  // when our document committed
  for (const auto& e : lifecycle_) {
    if (e.loader_id != loader_id) continue;
    if (e.name == name) return true;
    if (e.name == "commit" && !committed) committed = e.seq;
  }
  if (!committed || name == "commit") return false;
  // Our document was replaced (a script redirect before it finished loading): the
  // document that followed it stands in for it, as it does for the user.
  for (const auto& e : lifecycle_) {
    if (e.seq <= committed || e.name != name || e.loader_id == loader_id) continue;
    const bool later_document =
        std::any_of(lifecycle_.begin(), lifecycle_.end(), [&](const auto& c) {
          return c.loader_id == e.loader_id && c.name == "commit" && c.seq > committed;
        });
    if (later_document) return true;
  }
  return false;
}

void CdpPage::on_lifecycle(const json::object& params) {
  if (str(params, "frameId") != target_id_) return;  // child frames report here too
  record_lifecycle(str(params, "loaderId"), str(params, "name"));
}

void CdpPage::on_frame_navigated(const json::object& params) {
  const json::value* fv = params.if_contains("frame");
  if (!fv || !fv->is_object()) return;
  const json::object& frame = fv->as_object();
  if (frame.if_contains("parentId") || str(frame, "id") != target_id_) return;
  url_ = str(frame, "url") + str(frame, "urlFragment");
  frame_url_seen_ = true;
  record_lifecycle(str(frame, "loaderId"), "commit");
}

void CdpPage::on_navigated_within_document(const json::object& params) {
  if (str(params, "frameId") != target_id_) return;
  url_ = str(params, "url");
  frame_url_seen_ = true;
  ++same_document_navigations_;
}

void CdpPage::on_target_url(const std::string& url) {
  // Frame events are more precise (an error page's own URL); this covers the time before
  // the first of them.
  if (!frame_url_seen_) url_ = url;
}

void CdpPage::mark_closed(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closed_reason_ = reason;
}

void CdpPage::goto_(const std::string& url, const automation::GotoOptions& options) {
  const std::string wanted = lifecycle_name(options.wait_until);
  auto browser = open_browser();
  auto self = shared_from_this();
  const std::int64_t ms = options.timeout > 0 ? options.timeout : kDefaultCallTimeout.count();
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  auto timeout_error = [&] {
    return automation::TimeoutError("Timeout " + std::to_string(ms) +
                                    "ms exceeded: navigating to \"" + url + "\", waiting until \"" +
                                    options.wait_until + "\"");
  };
  Connection& conn = browser->connection();
  if (!opened_here_) {
    // A tab of the user's may be busy, frozen or held by a dialog: it is waited for within
    // the navigation's time, and one that never answers is told apart from a slow load.
    try {
      evaluate_until("() => 0", deadline, true);
    } catch (const automation::TimeoutError&) {
      throw automation::PageUnresponsiveError("the tab " + target_id_ + " (" + url_ +
                                              ") answered nothing in " + std::to_string(ms) +
                                              "ms (busy, frozen or held by a dialog)");
    } catch (const automation::TargetClosedError&) {
      throw;
    } catch (const automation::Error&) {
      // It answered (a document on its way out, say): it can be navigated.
    }
  }
  const Connection::Batched batched(conn);
  const std::uint64_t same_document_before = same_document_navigations_;
  json::value reply;
  try {
    reply = session_->call(pr::kNavigate, {{"url", url}}, deadline);
  } catch (const automation::TimeoutError&) {
    throw timeout_error();
  }
  const json::object* r = reply.is_object() ? &reply.as_object() : nullptr;
  const std::string error_text = r ? str(*r, "errorText") : "";
  if (!error_text.empty()) {
    if (error_text == kAborted) {
      conn.wait_until([&] { return closed_; }, std::min(deadline, Clock::now() + kAbortedGrace));
    }
    if (closed_) open_browser();  // throws the closed error
    throw automation::Error(error_text + " at " + url);
  }
  if (const json::value* d = r ? r->if_contains("isDownload") : nullptr;
      d && d->is_bool() && d->as_bool()) {
    throw automation::Error("Download is starting at " + url);
  }
  const std::string loader_id = r ? str(*r, "loaderId") : "";
  if (loader_id.empty()) {
    // Same document: done, but its URL change is reported just after the reply; take it
    // in so that url() is current when this returns.
    conn.wait_until([&] { return closed_ || same_document_navigations_ != same_document_before; },
                    std::min(deadline, Clock::now() + kSameDocumentGrace));
    return;
  }
  // Lifecycle events that came before the reply are in the log already. The log is read
  // again only when it grew: the wait wakes for every network event of a busy page.
  std::uint64_t read_at = 0;
  bool seen = false;
  const bool done = conn.wait_until(
      [&] {
        if (lifecycle_seq_ != read_at) {
          read_at = lifecycle_seq_;
          seen = saw_lifecycle(loader_id, wanted);
        }
        return closed_ || seen;
      },
      deadline);
  if (closed_) open_browser();  // throws the closed error
  if (!done) throw timeout_error();
}

void CdpPage::bring_to_front() {
  auto browser = open_browser();
  auto self = shared_from_this();
  session_->call(pr::kBringToFront);
}

void CdpPage::wait_for_timeout(std::int64_t ms) {
  auto browser = open_browser();
  auto self = shared_from_this();
  // Past the call deadline the wait just ends: the caller's own deadline has passed too.
  browser->connection().wait_until(
      [&] { return closed_; },
      Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)), kTimeoutGather);
  if (closed_) open_browser();
}

void CdpPage::note_stalled() {
  if (stalled_ || closed_) return;
  stalled_ = true;
  auto browser = browser_.lock();
  if (!browser) return;
  // Answered once the tab is back (the dialog closed, the script ended); it then counts again.
  std::weak_ptr<CdpPage> weak = weak_from_this();
  session_->send(pr::kEvaluate, {{"expression", "0"}}, [weak] {
    if (auto p = weak.lock()) p->stalled_ = false;
  });
}

json::value CdpPage::evaluate(const std::string& function_text) {
  auto browser = open_browser();
  return evaluate_until(function_text, browser->connection().default_deadline());
}

json::value CdpPage::evaluate_within(const std::string& function_text, std::int64_t timeout_ms) {
  auto browser = open_browser();
  const auto deadline =
      std::min(browser->connection().default_deadline(),
               Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 1)));
  try {
    return evaluate_until(function_text, deadline);
  } catch (const automation::TimeoutError&) {
    note_stalled();  // not waited on again until it answers
    throw;
  }
}

json::value CdpPage::evaluate_until(const std::string& function_text, Clock::time_point deadline,
                                    bool patient, bool isolated) {
  auto browser = open_browser();
  auto self = shared_from_this();
  if (!ready_ && (patient || !stalled_)) {
    browser->connection().wait_until(
        [&] { return ready_ || closed_; },
        patient ? deadline : std::min(deadline, attached_at_ + kSetupBound));
    if (closed_) open_browser();  // throws the closed error
  }
  if (patient ? !ready_ : !answering()) {
    throw automation::TimeoutError("the page " + target_id_ +
                                   " does not answer (busy, frozen or held by a dialog)");
  }
  json::object params{{"expression", "(" + function_text + "\n)()"},
                      {"returnByValue", true},
                      {"awaitPromise", true},
                      {"userGesture", true}};
  if (isolated) {
    // A world of the main frame's current document; it goes with that document.
    json::value world;
    try {
      world = session_->call(pr::kCreateIsolatedWorld,
                             {{"frameId", target_id_}, {"worldName", "mervik"}}, deadline);
    } catch (const automation::ProtocolError& e) {
      // The frame between two documents, most likely: worth asking again.
      throw automation::Error(std::string("no script world of its own in the page: ") + e.what());
    }
    const json::object* w = world.if_object();
    const json::value* id = w ? w->if_contains("executionContextId") : nullptr;
    if (!id || !id->is_int64()) {
      throw automation::ProtocolError("Page.createIsolatedWorld gave no executionContextId");
    }
    params["contextId"] = id->as_int64();
  }
  json::value reply;
  try {
    reply = session_->call(pr::kEvaluate, std::move(params), deadline);
  } catch (const automation::ProtocolError& e) {
    // The browser's generic code; only its message tells this one from the others.
    if (e.code() == kServerError && e.protocol_message() == kContextGone) {
      throw automation::Error(
          "Execution context was destroyed, most likely because of a navigation");
    }
    throw;
  }
  return evaluate_result(reply);
}

void CdpPage::close() {
  if (closed_) return;
  auto browser = open_browser();
  auto self = shared_from_this();
  Connection& conn = browser->connection();
  const Connection::Batched batched(conn);
  for (int attempt = 0; attempt < kCloseAttempts && !closed_; ++attempt) {
    try {
      conn.root()->call(pr::kCloseTarget, {{"targetId", target_id_}});
    } catch (const automation::ProtocolError&) {
      // "No target with given id": it is going already; wait for the confirmation.
    }
    if (conn.wait_until([&] { return closed_; }, conn.capped(Clock::now() + kCloseConfirm))) return;
  }
  if (!closed_) throw automation::TimeoutError("the tab " + target_id_ + " did not close");
}

}  // namespace cdp
