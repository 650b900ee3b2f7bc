#pragma once

// One connection to the browser: hands out command ids, keeps the pending replies, routes
// messages by sessionId (flat sessions) and pumps the socket on the caller's thread.
//
// Messages are handled in arrival order. The internal sink sees each event at once (so
// state is current when a reply that followed it resolves a waiter); handlers of the user
// are queued and run from the pump, re-entrantly: a handler may make a blocking call, which
// keeps pumping and dispatching in the same order.

#include <atomic>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cdp/transport.hpp"

namespace cdp {

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{30000};

// Receives protocol events before anything else sees them. Implementations only record
// state, send commands and post user work; they never wait.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on_event(const std::string& session_id, const std::string& method,
                        const boost::json::object& params) = 0;
  virtual void on_disconnect(const std::string& reason) = 0;
  // False for events it never looks at; those are dropped without being parsed.
  virtual bool wants(std::string_view method) const = 0;

  // A wanted event, offered whole and unparsed first: frequent events are cheaper to read
  // straight from the text. not_handled has it parsed and passed to on_event.
  enum class Raw { handled, malformed, not_handled };
  virtual Raw on_raw_event(std::string_view /*method*/, std::string_view /*message*/) {
    return Raw::not_handled;
  }
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<Transport> transport);
  ~Connection();

  void set_sink(EventSink* sink) { sink_ = sink; }

  // Sends a command and blocks (pumping) until its reply. Throws ProtocolError for an
  // error reply, TimeoutError at the deadline, TargetClosedError when the session or the
  // connection goes away, automation::InterruptedError on a request to stop.
  boost::json::value call(const std::string& session_id, std::string_view method,
                          boost::json::object params, Clock::time_point deadline);
  boost::json::value call(const std::string& session_id, std::string_view method,
                          boost::json::object params = {}) {
    return call(session_id, method, std::move(params), default_deadline());
  }

  // The deadline of a call that has none of its own: the default time-out, cut to the cap.
  Clock::time_point default_deadline() const { return capped(Clock::now() + kDefaultCallTimeout); }
  // The operation's end: it bounds the calls that have no time-out of their own (those that
  // take default_deadline or ask for capped), never a wait or a navigation given its own.
  void set_call_cap(std::optional<Clock::time_point> cap) { call_cap_ = cap; }
  Clock::time_point capped(Clock::time_point deadline) const {
    return call_cap_ && *call_cap_ < deadline ? *call_cap_ : deadline;
  }

  // Reads a reply's whole text in place of the general parser. False when it is not a
  // result the reader takes (an error reply, say): the general path then has it.
  using ReplyReader = std::function<bool(std::string_view message)>;
  // Like call, for a large result that is better read straight into what the caller keeps
  // than built as a document first: the result goes to `read`, not to the return value.
  void call_read(const std::string& session_id, std::string_view method, boost::json::object params,
                 Clock::time_point deadline, ReplyReader read);

  // Sends without waiting; the reply is dropped, or handed to `on_reply` (internal code
  // only: it must not wait). Returns the id (0 when nothing was sent).
  std::int64_t send(const std::string& session_id, std::string_view method,
                    boost::json::object params = {}, std::function<void()> on_reply = {});
  // Like send, but the reply is kept for wait_reply.
  std::int64_t send_tracked(const std::string& session_id, std::string_view method,
                            boost::json::object params = {});
  boost::json::value wait_reply(std::int64_t id, Clock::time_point deadline);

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

  // Fails every pending call on the session at once; later calls on it fail at once too.
  void close_session(const std::string& session_id, const std::string& reason);

  bool is_open() const { return !disconnected_; }
  const std::string& disconnect_reason() const { return disconnect_reason_; }
  void close();

  // The first exception a user handler threw (handlers never break the pump).
  std::exception_ptr first_handler_error() const { return first_handler_error_; }

 private:
  struct Pending {
    std::string session_id;
    std::string method;
    bool track = true;
    bool done = false;
    std::function<void()> on_reply;
    ReplyReader read;
    boost::json::value result;
    std::exception_ptr error;
  };

  std::int64_t write(const std::string& session_id, std::string_view method,
                     boost::json::object params, bool track, std::function<void()> on_reply);
  void complete(std::unordered_map<std::int64_t, Pending>::iterator it);
  void pump_once(Clock::time_point until, Clock::duration gather);
  void process(std::string_view text);
  // The sink read the event from its text (or found it malformed): nothing more to do.
  bool offer_raw_event(std::string_view method, std::string_view text);
  // False when the message turns out to be a reply after all.
  bool process_event_text(std::string_view text);
  void process_event(const boost::json::object& obj);
  void process_reply(std::int64_t id, boost::json::object& obj);
  // True when a call's own reader took the reply.
  bool offer_reply_reader(std::string_view text);
  void fail_unreadable_reply(std::string_view text, boost::system::error_code ec);
  // Fails the pending calls `which` picks with `error()`; untracked ones just complete.
  void fail_pending(const std::function<bool(std::int64_t, const Pending&)>& which,
                    const std::function<std::exception_ptr()>& error);
  void dispatch_queued();
  void handle_disconnect();
  void check_interrupt();

  std::unique_ptr<Transport> transport_;
  Clock::duration batch_ = Clock::duration::zero();
  EventSink* sink_ = nullptr;
  std::int64_t next_id_ = 1;
  std::unordered_map<std::int64_t, Pending> pending_;
  std::unordered_map<std::string, std::string> closed_sessions_;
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
