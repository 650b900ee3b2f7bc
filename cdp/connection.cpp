#include "cdp/connection.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <utility>
#include <vector>

#include "automation/errors.hpp"
#include "cdp/client.hpp"
#include "os/console.hpp"

namespace cdp {
namespace json = boost::json;

namespace {

std::optional<std::string> lone_surrogates_as_wtf8(std::string_view text);

// Nested dispatch beyond this depth waits until the stack unwinds; order is kept.
constexpr int kMaxDispatchDepth = 8;
constexpr std::chrono::milliseconds kPumpSlice{100};
constexpr std::chrono::seconds kWriteTimeout{10};
constexpr int kSessionNotFound = -32001;

std::string closed_text(const std::string& reason) {
  return "Target page, context or browser has been closed (" + reason + ")";
}

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

Connection::~Connection() = default;

std::int64_t Connection::write(const std::string& session_id, std::string_view method,
                               json::object params, bool track, std::function<void()> on_reply) {
  if (disconnected_) return 0;
  const std::int64_t id = next_id_++;
  json::object msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!session_id.empty()) msg["sessionId"] = session_id;
  if (track || on_reply) {
    Pending p;
    p.session_id = session_id;
    p.method = std::string(method);
    p.track = track;
    p.on_reply = std::move(on_reply);
    pending_.emplace(id, std::move(p));
  }
  if (!transport_->send(json::serialize(msg), Clock::now() + kWriteTimeout)) {
    handle_disconnect();
  }
  return id;
}

std::int64_t Connection::send(const std::string& session_id, std::string_view method,
                              json::object params, std::function<void()> on_reply) {
  if (disconnected_ || closed_sessions_.count(session_id)) return 0;
  return write(session_id, method, std::move(params), false, std::move(on_reply));
}

std::int64_t Connection::send_tracked(const std::string& session_id, std::string_view method,
                                      json::object params) {
  if (disconnected_) throw automation::TargetClosedError(closed_text(disconnect_reason_));
  if (auto it = closed_sessions_.find(session_id); it != closed_sessions_.end()) {
    throw automation::TargetClosedError(closed_text(it->second));
  }
  return write(session_id, method, std::move(params), true, {});
}

json::value Connection::wait_reply(std::int64_t id, Clock::time_point deadline) {
  auto it = pending_.find(id);
  if (it == pending_.end()) throw automation::Error("no such command is pending");
  struct Erase {
    Connection* self;
    std::int64_t id;
    ~Erase() { self->pending_.erase(id); }
  } erase{this, id};
  const auto start = Clock::now();
  const bool done = wait_until([&] { return pending_.at(id).done; }, deadline);
  Pending& p = pending_.at(id);
  if (!done) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count();
    throw automation::TimeoutError(p.method + ": no reply within " + std::to_string(ms) + " ms");
  }
  if (p.error) std::rethrow_exception(p.error);
  return std::move(p.result);
}

void Connection::call_read(const std::string& session_id, std::string_view method,
                           json::object params, Clock::time_point deadline, ReplyReader read) {
  const std::int64_t id = send_tracked(session_id, method, std::move(params));
  if (auto it = pending_.find(id); it != pending_.end()) it->second.read = std::move(read);
  wait_reply(id, deadline);
}

json::value Connection::call(const std::string& session_id, std::string_view method,
                             json::object params, Clock::time_point deadline) {
  const std::int64_t id = send_tracked(session_id, method, std::move(params));
  return wait_reply(id, deadline);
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
    if (disconnected_) throw automation::TargetClosedError(closed_text(disconnect_reason_));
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

void Connection::process(std::string_view text) {
  // The browser writes "method" first in events, so their name is readable without parsing.
  constexpr std::string_view kEventStart = R"({"method":")";
  if (text.substr(0, kEventStart.size()) == kEventStart) {
    const auto end = text.find('"', kEventStart.size());
    if (end != std::string_view::npos && sink_) {
      const std::string_view method = text.substr(kEventStart.size(), end - kEventStart.size());
      // Most traffic is network events nobody reads (responses, data, extra info).
      if (!sink_->wants(method)) return;
      if (offer_raw_event(method, text)) return;
    }
    if (process_event_text(text)) return;
    // A reply that names a method too: parsed again below, into memory of its own.
  }
  if (offer_reply_reader(text)) return;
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
  if (!idv) return process_event(obj);
  if (idv->is_int64() || idv->is_uint64()) {
    process_reply(idv->is_int64() ? idv->as_int64() : static_cast<std::int64_t>(idv->as_uint64()),
                  obj);
  }
}

bool Connection::offer_raw_event(std::string_view method, std::string_view text) {
  EventSink::Raw raw = EventSink::Raw::malformed;
  try {
    raw = sink_->on_raw_event(method, text);
  } catch (const automation::InterruptedError&) {
    throw;
  } catch (...) {
    // A malformed event must not break the pump.
  }
  return raw != EventSink::Raw::not_handled;
}

bool Connection::process_event_text(std::string_view text) {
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
  process_event(v.get_object());
  return true;
}

void Connection::process_reply(std::int64_t id, json::object& obj) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.done) return;  // fire-and-forget replies, strangers
  Pending& p = it->second;
  if (!p.track) return complete(it);
  p.done = true;
  const json::value* err = obj.if_contains("error");
  if (!err) {
    json::value* r = obj.if_contains("result");
    p.result = r ? std::move(*r) : json::object{};
    return;
  }
  std::string message = "unknown error";
  std::string detail;
  std::int64_t code = 0;
  if (err->is_object()) {
    const auto& eo = err->as_object();
    if (auto* m = eo.if_contains("message"); m && m->is_string()) {
      message = std::string(m->as_string());
    }
    if (auto* c = eo.if_contains("code"); c && c->is_int64()) code = c->as_int64();
    if (auto* d = eo.if_contains("data"); d && d->is_string() && !d->as_string().empty()) {
      detail = " (" + std::string(d->as_string()) + ")";
    }
  }
  const std::string what = "Protocol error (" + p.method + "): " + message + detail;
  if (code == kSessionNotFound) {
    p.error = std::make_exception_ptr(automation::TargetClosedError(what));
  } else {
    p.error = std::make_exception_ptr(
        automation::ProtocolError(what, p.method, code, std::move(message)));
  }
}

namespace {

// The message with each \u escape of a lone surrogate replaced by the surrogate's
// three-byte form (as UTF-8 would write it if it could); nothing when there is none.
std::optional<std::string> lone_surrogates_as_wtf8(std::string_view text) {
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const int v = hex4(i);
    if (v < 0) {
      ++i;  // another escape: skip its second character
      continue;
    }
    const bool high = v >= 0xD800 && v <= 0xDBFF;
    const bool low = v >= 0xDC00 && v <= 0xDFFF;
    if (high) {
      const int next = hex4(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a pair: fine as it is
        continue;
      }
    }
    if (!high && !low) {
      i += 5;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    copied = i + 6;
    i += 5;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// The id of a reply, read from its start: the browser writes it first.
std::optional<std::int64_t> leading_id(std::string_view text) {
  constexpr std::string_view kReplyStart = R"({"id":)";
  if (text.substr(0, kReplyStart.size()) != kReplyStart) return std::nullopt;
  std::int64_t id = 0;
  const char* first = text.data() + kReplyStart.size();
  const char* last = text.data() + text.size();
  const auto [ptr, err] = std::from_chars(first, last, id);
  if (err != std::errc{} || ptr == last || (*ptr != ',' && *ptr != '}')) return std::nullopt;
  return id;
}

}  // namespace

bool Connection::offer_reply_reader(std::string_view text) {
  const auto id = leading_id(text);
  if (!id) return false;
  auto it = pending_.find(*id);
  if (it == pending_.end() || it->second.done || !it->second.read) return false;
  if (!it->second.read(text)) return false;
  it->second.done = true;
  return true;
}

// A message the parser rejects. When it is a reply (the browser writes the id first), its
// call fails now rather than at its time-out.
void Connection::fail_unreadable_reply(std::string_view text, boost::system::error_code ec) {
  const auto reply_id = leading_id(text);
  if (!reply_id) return;
  const std::int64_t id = *reply_id;
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.done) return;
  const std::string method = it->second.method;
  fail_pending(
      [id](std::int64_t pid, const Pending&) { return pid == id; },
      [&] {
        return std::make_exception_ptr(automation::ProtocolError(
            "Protocol error (" + method + "): the reply could not be read (" + ec.message() + ")"));
      });
}

// An object without an id: an event, when it names one.
void Connection::process_event(const json::object& obj) {
  const json::value* m = obj.if_contains("method");
  if (!m || !m->is_string() || !sink_) return;
  std::string session;
  if (auto* s = obj.if_contains("sessionId"); s && s->is_string()) {
    session = std::string(s->as_string());
  }
  static const json::object kEmpty;
  const json::value* params = obj.if_contains("params");
  const json::object& po = params && params->is_object() ? params->as_object() : kEmpty;
  try {
    sink_->on_event(session, std::string(m->as_string()), po);
  } catch (const automation::InterruptedError&) {
    throw;
  } catch (...) {
    // A malformed event must not break the pump.
  }
}

void Connection::complete(std::unordered_map<std::int64_t, Pending>::iterator it) {
  auto callback = std::move(it->second.on_reply);
  pending_.erase(it);
  if (callback) callback();
}

void Connection::fail_pending(const std::function<bool(std::int64_t, const Pending&)>& which,
                              const std::function<std::exception_ptr()>& error) {
  std::vector<std::int64_t> untracked;
  for (auto& [id, p] : pending_) {
    if (p.done || !which(id, p)) continue;
    if (!p.track) {
      untracked.push_back(id);
      continue;
    }
    p.done = true;
    p.error = error();
  }
  // Their callbacks run last: one may send, and so add to the map.
  for (auto id : untracked) {
    if (auto it = pending_.find(id); it != pending_.end()) complete(it);
  }
}

void Connection::close_session(const std::string& session_id, const std::string& reason) {
  if (session_id.empty()) return;
  closed_sessions_.emplace(session_id, reason);
  fail_pending(
      [&](std::int64_t, const Pending& p) { return p.session_id == session_id; },
      [&] { return std::make_exception_ptr(automation::TargetClosedError(closed_text(reason))); });
}

void Connection::handle_disconnect() {
  if (disconnected_) return;
  disconnected_ = true;
  disconnect_reason_ = transport_->close_reason();
  if (disconnect_reason_.empty()) disconnect_reason_ = "the connection was closed";
  fail_pending([](std::int64_t, const Pending&) { return true; },
               [&] {
                 return std::make_exception_ptr(
                     automation::TargetClosedError(closed_text(disconnect_reason_)));
               });
  if (sink_) sink_->on_disconnect(disconnect_reason_);
}

void Connection::close() {
  if (disconnected_) return;
  // Bounded by the cap too: a browser that stopped answering never sends its close frame.
  transport_->close(capped(Clock::now() + std::chrono::seconds(2)));
  handle_disconnect();
}

}  // namespace cdp
