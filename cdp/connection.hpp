#pragma once

// One connection to the browser: the socket pump on the caller's thread, the command ids,
// routing each message to the session it belongs to (flat sessions), and the queue of
// user handlers. What belongs to one target (its pending calls, why it closed, who follows
// its events) lives in its Session.
//
// Messages are handled in arrival order. The sink sees each event at once (so state is
// current when a reply that followed it resolves a waiter); handlers of the user are queued
// and run from the pump, re-entrantly: a handler may make a blocking call, which keeps
// pumping and dispatching in the same order.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cdp/read_result.hpp"
#include "cdp/session.hpp"
#include "cdp/transport.hpp"

namespace cdp {

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{30000};

// An event the sink handles: an entry of its table, opaque to the connection.
struct EventType;

// Receives protocol events before anything else sees them. Implementations only record
// state, send commands and post user work; they never wait.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // How `method` is handled; null for events it never looks at, which are dropped without
  // being parsed. Asked once per event.
  virtual const EventType* find(std::string_view method) const = 0;
  // A wanted event, offered whole and unparsed first: frequent events are cheaper to read
  // straight from the text. unusual has it parsed and passed to on_event.
  virtual ReadResult on_raw_event(const EventType& /*type*/, std::string_view /*message*/) {
    return ReadResult::unusual;
  }
  // An event on `session` (the root session for the browser's own events).
  virtual void on_event(const EventType& type, Session& session,
                        const boost::json::object& params) = 0;
  virtual void on_disconnect(const std::string& reason) = 0;
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<Transport> transport);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void set_sink(EventSink* sink) { sink_ = sink; }
  // What owns this connection: every blocking call holds it, so that a handler that lets go
  // of the last handle cannot end the connection under the call.
  void set_owner(std::weak_ptr<const void> owner) {
    owner_ = std::move(owner);
    owned_ = true;
  }

  // The browser's own session.
  const std::shared_ptr<Session>& root() const { return root_; }
  // The session of an attached target (the root for ""): the same one each time until it
  // closes. Once the connection is gone it comes closed.
  std::shared_ptr<Session> session(const std::string& session_id);
  // The open session of that id, or null.
  Session* find_session(const std::string& session_id) const;

  // The deadline of a call that has none of its own: the default time-out, cut to the cap.
  Clock::time_point default_deadline() const { return capped(Clock::now() + kDefaultCallTimeout); }
  // The operation's end: it bounds the calls that have no time-out of their own (those that
  // take default_deadline or ask for capped), never a wait or a navigation given its own.
  void set_call_cap(std::optional<Clock::time_point> cap) { call_cap_ = cap; }
  Clock::time_point capped(Clock::time_point deadline) const {
    return call_cap_ && *call_cap_ < deadline ? *call_cap_ : deadline;
  }

  // Pumps until pred() holds (true) or the deadline passes (false). Throws
  // TargetClosedError once the connection is gone and pred() still fails. With `gather`,
  // messages are taken in batches, each up to `gather` late (Transport::receive); for waits
  // whose end does not hang on a reply.
  bool wait_until(const std::function<bool()>& pred, Clock::time_point deadline,
                  Clock::duration gather = Clock::duration::zero());

  // While one lives, every wait (replies too) reads in batches of up to kBatchedRead: a
  // socket that keeps bringing bytes is read every kBatchedRead, a quiet one at once. For
  // operations whose caller needs only their end (a navigation, reading the storage
  // state, closing a tab), not each reply the instant it comes. User handlers run
  // outside it: their own calls are answered at once.
  static constexpr Clock::duration kBatchedRead = std::chrono::milliseconds(2);
  class Batched {
   public:
    explicit Batched(Connection& c) : c_(c), saved_(c.batch_) { c.batch_ = kBatchedRead; }
    ~Batched() { c_.batch_ = saved_; }
    Batched(const Batched&) = delete;
    Batched& operator=(const Batched&) = delete;

   private:
    Connection& c_;
    Clock::duration saved_;
  };

  // Queues user work (handlers); it runs from the pump in posting order.
  void post(std::function<void()> work);
  // Runs one user handler: what it throws is kept, never passed on.
  void run_handler(const std::function<void()>& handler);
  // From now on user handlers are skipped: a closing client only finishes its own work,
  // and a caller that is tearing down must not be called back.
  void stop_user_handlers() { user_handlers_stopped_ = true; }

  bool is_open() const { return !disconnected_; }
  const std::string& disconnect_reason() const { return disconnect_reason_; }
  // Throws TargetClosedError once the connection is gone.
  void ensure_open() const;
  void close();

  // The first exception a user handler threw (handlers never break the pump).
  std::exception_ptr first_handler_error() const { return first_handler_error_; }

 private:
  friend class Session;

  // The owner, held; throws TargetClosedError once it is going.
  std::shared_ptr<const void> pin() const;
  // Writes one command, bounded by its caller's deadline.
  void write(std::int64_t id, const std::string& session_id, std::string_view method,
             boost::json::object params, Clock::time_point deadline);
  // A closed session leaves the routing.
  void forget(const Session& session);
  void pump_once(Clock::time_point until, Clock::duration gather);
  void process(std::string_view text);
  // The sink read the event from its text (or found it malformed): nothing more to do.
  bool offer_raw_event(const EventType& type, std::string_view text);
  // False when the message turns out to be a reply after all.
  bool process_event_text(const EventType& type, std::string_view text);
  void process_event(const EventType* type, const boost::json::object& obj);
  // The session whose call `id` is, or null.
  Session* caller_of(std::int64_t id) const;
  void fail_unreadable_reply(std::string_view text, boost::system::error_code ec);
  void dispatch_queued();
  void handle_disconnect();
  void check_interrupt();

  std::unique_ptr<Transport> transport_;
  Clock::duration batch_ = Clock::duration::zero();
  EventSink* sink_ = nullptr;
  std::weak_ptr<const void> owner_;
  bool owned_ = false;
  std::int64_t next_id_ = 1;
  std::shared_ptr<Session> root_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;  // open, by sessionId
  std::unordered_map<std::int64_t, Session*> in_flight_;  // calls awaiting a reply, by id
  std::deque<std::function<void()>> queue_;
  int depth_ = 0;
  bool disconnected_ = false;
  std::string disconnect_reason_;
  std::exception_ptr first_handler_error_;
  bool user_handlers_stopped_ = false;
  std::optional<Clock::time_point> call_cap_;
  // Events are parsed into memory that is reused from one to the next (the sink keeps
  // nothing of them); replies are kept by their callers and get memory of their own.
  alignas(std::max_align_t) unsigned char event_buffer_[16384];
  boost::json::monotonic_resource event_memory_{event_buffer_, sizeof event_buffer_};
  boost::json::parser parser_;
};

}  // namespace cdp
