#pragma once

// One attached target's end of the connection: the browser's root session, a page's, one of
// its frames' or workers', a browser session of our own. It owns what belongs to that
// target alone (its pending calls, why it closed, who follows its events), so a target that
// goes away fails its own calls at once and touches nobody else's.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cdp/read_result.hpp"
#include "cdp/transport.hpp"

namespace cdp {

class Connection;

// The text of every error of a call on a target, context or connection that is gone.
std::string closed_message(const std::string& reason);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Made by Connection (root() and attach()), one per target.
  Session(Connection& connection, std::string id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Empty for the browser's root session.
  const std::string& id() const { return id_; }
  bool is_root() const { return id_.empty(); }

  // Sends a command and blocks (pumping) until its reply, holding the connection's owner
  // meanwhile. Throws ProtocolError for an error reply, TimeoutError at the deadline,
  // TargetClosedError when this target or the connection goes away,
  // automation::InterruptedError on a request to stop.
  boost::json::value call(std::string_view method, boost::json::object params,
                          Clock::time_point deadline);
  // With the deadline of a call that has none of its own (Connection::default_deadline).
  boost::json::value call(std::string_view method, boost::json::object params = {});

  // Reads a reply's whole text in place of the general parser: ok when it took the result,
  // unusual for a reply the general path reads (an error reply), malformed for one it
  // cannot use (the call then ends without a result; it is not parsed again).
  using ReplyReader = std::function<ReadResult(std::string_view message)>;
  // Like call, for a large result that is better read straight into what the caller keeps
  // than built as a document first: the result goes to `read`, not to a return value.
  void call_read(std::string_view method, boost::json::object params, Clock::time_point deadline,
                 ReplyReader read);
  void call_read(std::string_view method, boost::json::object params, ReplyReader read);

  // call in two halves, so that several commands are in flight at once: `start` sends,
  // `finish` waits for that reply and gives or throws what call would.
  std::int64_t start(std::string_view method, boost::json::object params,
                     Clock::time_point deadline);
  boost::json::value finish(std::int64_t id, Clock::time_point deadline);

  // Sends without waiting; the reply is dropped, or handed to `on_reply` (internal code
  // only: it must not wait). Returns the id (0 when nothing was sent: closed).
  std::int64_t send(std::string_view method, boost::json::object params = {},
                    std::function<void()> on_reply = {});

  // Fails every pending call at once; later calls fail at once too. The first reason holds.
  void close(const std::string& reason);
  bool is_closed() const { return closed_; }
  const std::string& closed_reason() const { return closed_reason_; }

  // Who follows this target's events: what the event handlers need of it (the page a
  // page's or a frame's session belongs to). Null for targets nobody follows; their events
  // are dropped.
  class Subscriber {
   public:
    virtual ~Subscriber() = default;
  };
  void subscribe(std::shared_ptr<Subscriber> subscriber) { subscriber_ = std::move(subscriber); }
  const std::shared_ptr<Subscriber>& subscriber() const { return subscriber_; }

 private:
  friend class Connection;

  struct Pending {
    std::string method;
    bool track = true;
    bool done = false;
    std::function<void()> on_reply;
    ReplyReader read;
    boost::json::value result;
    std::exception_ptr error;
  };

  std::int64_t issue(std::string_view method, boost::json::object params, bool track,
                     std::function<void()> on_reply, Clock::time_point deadline);
  boost::json::value wait_reply(std::int64_t id, Clock::time_point deadline);
  void erase(std::int64_t id);
  Connection& open_connection() const;

  // Called by the connection for the replies it routes here.
  ReadResult offer_reply_reader(std::int64_t id, std::string_view text);
  void take_reply(std::int64_t id, boost::json::object& reply);
  void fail_unreadable_reply(std::int64_t id, const boost::system::error_code& ec);
  // Fails every pending call with `error`; untracked ones just complete.
  void fail_all(const std::function<std::exception_ptr()>& error);
  void complete(std::unordered_map<std::int64_t, Pending>::iterator it);

  Connection* connection_;  // null once closed: a closed session never writes again
  std::string id_;
  std::unordered_map<std::int64_t, Pending> pending_;
  bool closed_ = false;
  std::string closed_reason_;
  std::shared_ptr<Subscriber> subscriber_;
};

}  // namespace cdp
