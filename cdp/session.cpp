#include "cdp/session.hpp"

#include <utility>
#include <vector>

#include "automation/errors.hpp"
#include "cdp/connection.hpp"

namespace cdp {
namespace json = boost::json;

namespace {

constexpr int kSessionNotFound = -32001;

}  // namespace

std::string closed_message(const std::string& reason) {
  return "Target page, context or browser has been closed (" + reason + ")";
}

Session::Session(Connection& connection, std::string id)
    : connection_(&connection), id_(std::move(id)) {}

Session::~Session() = default;

Connection& Session::open_connection() const {
  if (closed_) throw automation::TargetClosedError(closed_message(closed_reason_));
  return *connection_;
}

std::int64_t Session::issue(std::string_view method, json::object params, bool track,
                            std::function<void()> on_reply, Clock::time_point deadline) {
  Connection& connection = *connection_;
  const std::int64_t id = connection.next_id_++;
  if (track || on_reply) {
    Pending p;
    p.method = std::string(method);
    p.track = track;
    p.on_reply = std::move(on_reply);
    pending_.emplace(id, std::move(p));
    connection.in_flight_[id] = this;
  }
  // A write that fails ends the connection, and with it this call.
  connection.write(id, id_, method, std::move(params), deadline);
  return id;
}

std::int64_t Session::send(std::string_view method, json::object params,
                           std::function<void()> on_reply) {
  if (closed_ || !connection_->is_open()) return 0;
  return issue(method, std::move(params), false, std::move(on_reply),
               connection_->default_deadline());
}

json::value Session::call(std::string_view method, json::object params) {
  const auto deadline = open_connection().default_deadline();
  return call(method, std::move(params), deadline);
}

json::value Session::call(std::string_view method, json::object params,
                          Clock::time_point deadline) {
  const auto pin = open_connection().pin();
  connection_->ensure_open();
  const std::int64_t id = issue(method, std::move(params), true, {}, deadline);
  return wait_reply(id, deadline);
}

std::int64_t Session::start(std::string_view method, json::object params,
                            Clock::time_point deadline) {
  open_connection().ensure_open();
  return issue(method, std::move(params), true, {}, deadline);
}

json::value Session::finish(std::int64_t id, Clock::time_point deadline) {
  const auto pin = open_connection().pin();
  return wait_reply(id, deadline);
}

void Session::call_read(std::string_view method, json::object params, Clock::time_point deadline,
                        ReplyReader read) {
  const auto pin = open_connection().pin();
  connection_->ensure_open();
  const std::int64_t id = issue(method, std::move(params), true, {}, deadline);
  if (auto it = pending_.find(id); it != pending_.end()) it->second.read = std::move(read);
  wait_reply(id, deadline);
}

void Session::call_read(std::string_view method, json::object params, ReplyReader read) {
  const auto deadline = open_connection().default_deadline();
  call_read(method, std::move(params), deadline, std::move(read));
}

void Session::erase(std::int64_t id) {
  pending_.erase(id);
  if (connection_) connection_->in_flight_.erase(id);
}

json::value Session::wait_reply(std::int64_t id, Clock::time_point deadline) {
  if (!pending_.count(id)) throw automation::Error("no such command is pending");
  struct Erase {
    Session* self;
    std::int64_t id;
    ~Erase() { self->erase(id); }
  } erase{this, id};
  const auto start = Clock::now();
  bool done = pending_.at(id).done;
  if (!done) {
    // Open: a closed session has failed every call it had.
    done = connection_->wait_until([&] { return pending_.at(id).done; }, deadline);
  }
  Pending& p = pending_.at(id);
  if (!done) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count();
    throw automation::TimeoutError(p.method + ": no reply within " + std::to_string(ms) + " ms");
  }
  if (p.error) std::rethrow_exception(p.error);
  return std::move(p.result);
}

ReadResult Session::offer_reply_reader(std::int64_t id, std::string_view text) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.done || !it->second.read) return ReadResult::unusual;
  const ReadResult read = it->second.read(text);
  // A reply the reader could not use ends the call without a result: parsing it again
  // would only build what nobody reads.
  if (read != ReadResult::unusual) it->second.done = true;
  return read;
}

void Session::take_reply(std::int64_t id, json::object& reply) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.done) return;
  Pending& p = it->second;
  if (!p.track) return complete(it);
  p.done = true;
  const json::value* err = reply.if_contains("error");
  if (!err) {
    json::value* r = reply.if_contains("result");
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

void Session::fail_unreadable_reply(std::int64_t id, const boost::system::error_code& ec) {
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.done) return;
  if (!it->second.track) return complete(it);
  it->second.done = true;
  it->second.error = std::make_exception_ptr(
      automation::ProtocolError("Protocol error (" + it->second.method +
                                "): the reply could not be read (" + ec.message() + ")"));
}

void Session::complete(std::unordered_map<std::int64_t, Pending>::iterator it) {
  const std::int64_t id = it->first;
  auto callback = std::move(it->second.on_reply);
  erase(id);
  if (callback) callback();
}

void Session::fail_all(const std::function<std::exception_ptr()>& error) {
  std::vector<std::int64_t> untracked;
  for (auto& [id, p] : pending_) {
    if (p.done) continue;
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

void Session::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closed_reason_ = reason;
  // The subscriber may hold the last owner of this session: it goes when this returns.
  const auto subscriber = std::move(subscriber_);
  Connection* connection = std::exchange(connection_, nullptr);
  for (const auto& entry : pending_) connection->in_flight_.erase(entry.first);
  fail_all([&] {
    return std::make_exception_ptr(automation::TargetClosedError(closed_message(closed_reason_)));
  });
  connection->forget(*this);
}

}  // namespace cdp
