#include "cdp/connection.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <utility>
#include <vector>

#include "automation/errors.hpp"
#include "cdp/message_text.hpp"
#include "os/console.hpp"

namespace cdp {
namespace json = boost::json;

namespace {

// Nested dispatch beyond this depth waits until the stack unwinds; order is kept.
constexpr int kMaxDispatchDepth = 8;
constexpr std::chrono::milliseconds kPumpSlice{100};

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)), root_(std::make_shared<Session>(*this, "")) {}

Connection::~Connection() {
  disconnected_ = true;
  if (disconnect_reason_.empty()) disconnect_reason_ = "the connection was closed";
  // Nothing may reach this connection through a session that outlives it.
  std::vector<std::shared_ptr<Session>> open{root_};
  for (const auto& entry : sessions_) open.push_back(entry.second);
  for (const auto& s : open) s->close(disconnect_reason_);
}

std::shared_ptr<Session> Connection::session(const std::string& session_id) {
  if (session_id.empty()) return root_;
  auto& slot = sessions_[session_id];
  if (!slot) {
    slot = std::make_shared<Session>(*this, session_id);
    if (disconnected_) {
      auto closed = slot;
      closed->close(disconnect_reason_);
      return closed;
    }
  }
  return slot;
}

Session* Connection::find_session(const std::string& session_id) const {
  if (session_id.empty()) return root_.get();
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void Connection::forget(const Session& session) {
  auto it = sessions_.find(session.id());
  if (it == sessions_.end() || it->second.get() != &session) return;
  // Held until the entry is gone: it may be the session's last owner.
  const auto kept = std::move(it->second);
  sessions_.erase(it);
}

std::shared_ptr<const void> Connection::pin() const {
  if (!owned_) return nullptr;
  auto owner = owner_.lock();
  if (!owner) throw automation::TargetClosedError(closed_message("the connection was closed"));
  return owner;
}

void Connection::ensure_open() const {
  if (disconnected_) throw automation::TargetClosedError(closed_message(disconnect_reason_));
}

void Connection::write(std::int64_t id, const std::string& session_id, std::string_view method,
                       json::object params, Clock::time_point deadline) {
  if (disconnected_) return;
  json::object msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!session_id.empty()) msg["sessionId"] = session_id;
  boost::system::error_code ec;
  transport_->send(json::serialize(msg), deadline, ec);
  if (ec) handle_disconnect();
}

void Connection::check_interrupt() {
  if (os::take_stop_request()) throw automation::InterruptedError();
}

bool Connection::wait_until(const std::function<bool()>& pred, Clock::time_point deadline,
                            Clock::duration gather) {
  for (;;) {
    dispatch_queued();
    if (pred()) return true;
    check_interrupt();
    ensure_open();
    const auto now = Clock::now();
    if (now >= deadline) return false;
    pump_once(std::min(deadline, now + kPumpSlice), std::max(gather, batch_));
  }
}

void Connection::pump_once(Clock::time_point until, Clock::duration gather) {
  if (auto msg = transport_->receive(until, gather)) {
    process(*msg);
  } else if (!transport_->is_open()) {
    handle_disconnect();
  }
}

void Connection::post(std::function<void()> work) { queue_.push_back(std::move(work)); }

void Connection::run_handler(const std::function<void()>& handler) {
  if (user_handlers_stopped_) return;
  struct Unbatched {
    Clock::duration& batch;
    Clock::duration saved;
    ~Unbatched() { batch = saved; }
  } unbatched{batch_, std::exchange(batch_, Clock::duration::zero())};
  try {
    handler();
  } catch (const automation::InterruptedError&) {
    // The interrupt is meant for the caller's call, not for the handler.
    os::give_back_stop_request();
  } catch (...) {
    if (!first_handler_error_) first_handler_error_ = std::current_exception();
  }
}

void Connection::dispatch_queued() {
  while (!queue_.empty() && depth_ < kMaxDispatchDepth) {
    auto work = std::move(queue_.front());
    queue_.pop_front();
    ++depth_;
    run_handler(work);
    --depth_;
  }
}

Session* Connection::caller_of(std::int64_t id) const {
  auto it = in_flight_.find(id);
  return it == in_flight_.end() ? nullptr : it->second;
}

void Connection::process(std::string_view text) {
  // The browser writes "method" first in events, so their name is readable without parsing.
  constexpr std::string_view kEventStart = R"({"method":")";
  const EventType* type = nullptr;
  if (text.substr(0, kEventStart.size()) == kEventStart) {
    const auto end = text.find('"', kEventStart.size());
    if (end != std::string_view::npos && sink_) {
      // Most traffic is network events nobody reads (responses, data, extra info).
      type = sink_->find(text.substr(kEventStart.size(), end - kEventStart.size()));
      if (!type) return;
      if (offer_raw_event(*type, text)) return;
      if (process_event_text(*type, text)) return;
      // A reply that names a method too: parsed again below, into memory of its own.
    }
  }
  if (const auto id = leading_id(text)) {
    if (Session* s = caller_of(*id); s && s->offer_reply_reader(*id, text) != ReadResult::unusual) {
      return;
    }
  }
  parser_.reset();
  boost::system::error_code ec;
  parser_.write(text, ec);
  json::value v;
  if (!ec) {
    v = parser_.release();
  } else if (auto wtf8 = lone_surrogates_as_wtf8(text)) {
    // Page text may hold lone UTF-16 surrogates (local storage, say); they are kept as
    // their three-byte forms, which the tool writes back as \u escapes. The parser's error
    // code depends on where the surrogate sits (a plain syntax error for "a\ud83db"), so
    // any failure of a message that holds one is tried again this way.
    json::parse_options options;
    options.allow_invalid_utf8 = true;
    ec = {};
    v = json::parse(*wtf8, ec, {}, options);
  }
  if (ec) return fail_unreadable_reply(text, ec);
  if (!v.is_object()) return;
  json::object& obj = v.as_object();
  const json::value* idv = obj.if_contains("id");
  if (!idv) return process_event(nullptr, obj);
  if (!idv->is_int64() && !idv->is_uint64()) return;
  const std::int64_t id =
      idv->is_int64() ? idv->as_int64() : static_cast<std::int64_t>(idv->as_uint64());
  if (Session* s = caller_of(id)) s->take_reply(id, obj);
}

bool Connection::offer_raw_event(const EventType& type, std::string_view text) {
  ReadResult raw = ReadResult::malformed;
  try {
    raw = sink_->on_raw_event(type, text);
  } catch (const automation::InterruptedError&) {
    throw;
  } catch (...) {
    // A malformed event must not break the pump.
  }
  return raw != ReadResult::unusual;
}

bool Connection::process_event_text(const EventType& type, std::string_view text) {
  // Everything parsed into the reused memory is gone before the next message.
  struct Release {
    json::monotonic_resource& memory;
    ~Release() { memory.release(); }
  } release{event_memory_};
  parser_.reset(json::storage_ptr(&event_memory_));
  boost::system::error_code ec;
  parser_.write(text, ec);
  if (ec) return true;  // no event can be read from it; a reply would start with its id
  const json::value v = parser_.release();
  if (!v.is_object()) return true;
  if (v.get_object().contains("id")) return false;
  process_event(&type, v.get_object());
  return true;
}

// A message the parser rejects. When it is a reply (the browser writes the id first), its
// call fails now rather than at its time-out.
void Connection::fail_unreadable_reply(std::string_view text, boost::system::error_code ec) {
  const auto id = leading_id(text);
  if (!id) return;
  if (Session* s = caller_of(*id)) s->fail_unreadable_reply(*id, ec);
}

// An object without an id: an event, when it names one on a session we know.
void Connection::process_event(const EventType* type, const json::object& obj) {
  const json::value* m = obj.if_contains("method");
  if (!m || !m->is_string() || !sink_) return;
  if (!type) type = sink_->find(m->as_string());
  if (!type) return;
  std::string session_id;
  if (auto* s = obj.if_contains("sessionId"); s && s->is_string()) {
    session_id = std::string(s->as_string());
  }
  const std::shared_ptr<Session> session =
      session_id.empty() ? root_ : [&]() -> std::shared_ptr<Session> {
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second;
  }();
  if (!session) return;
  static const json::object kEmpty;
  const json::value* params = obj.if_contains("params");
  const json::object& po = params && params->is_object() ? params->as_object() : kEmpty;
  try {
    sink_->on_event(*type, *session, po);
  } catch (const automation::InterruptedError&) {
    throw;
  } catch (...) {
    // A malformed event must not break the pump.
  }
}

void Connection::handle_disconnect() {
  if (disconnected_) return;
  disconnected_ = true;
  disconnect_reason_ = transport_->close_reason();
  if (disconnect_reason_.empty()) disconnect_reason_ = "the connection was closed";
  std::vector<std::shared_ptr<Session>> open{root_};
  for (const auto& entry : sessions_) open.push_back(entry.second);
  for (const auto& s : open) s->close(disconnect_reason_);
  if (sink_) sink_->on_disconnect(disconnect_reason_);
}

void Connection::close() {
  if (disconnected_) return;
  // Bounded by the cap too: a browser that stopped answering never sends its close frame.
  transport_->close(capped(Clock::now() + std::chrono::seconds(2)));
  handle_disconnect();
}

}  // namespace cdp
