#pragma once

// A scripted DevTools endpoint on 127.0.0.1 for faults a real browser will not produce on
// demand: it serves /json/version and one WebSocket at a time on its own thread.
//
// Every command the client sends goes to the test's script first (on the server thread);
// a script that returns false leaves it to the default answer: `{}` for every command,
// `{sessionId:"browser-session"}` for Target.attachToBrowserTarget. With `pages`, the
// server reports that many page targets (sessions "page-1", ...) before it answers
// Target.setAutoAttach, as a browser reports its existing tabs.
//
//   FakeDevToolsServer fake([](FakeDevToolsServer::Peer& peer, const json::object& cmd) {
//     if (cmd.at("method") != "Test.silent") return false;
//     return true;  // never answered
//   });

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class FakeDevToolsServer {
 public:
  class Peer {
   public:
    virtual ~Peer() = default;
    // One text frame, as is.
    virtual void send(const std::string& text) = 0;
    virtual void reply(const boost::json::object& command, boost::json::value result) = 0;
    virtual void error(const boost::json::object& command, int code,
                       const std::string& message) = 0;
    // An event, on the session when one is given.
    virtual void event(const std::string& method, boost::json::object params,
                       const std::string& session_id = "") = 0;
    // A close frame, then the socket.
    virtual void close() = 0;
    // The socket without a close frame, as a browser that exits.
    virtual void drop() = 0;
  };
  using Script = std::function<bool(Peer&, const boost::json::object& command)>;

  explicit FakeDevToolsServer(Script script = {}, int pages = 0);
  ~FakeDevToolsServer();
  FakeDevToolsServer(const FakeDevToolsServer&) = delete;
  FakeDevToolsServer& operator=(const FakeDevToolsServer&) = delete;

  std::string http_url() const;  // "http://127.0.0.1:PORT"
  // From now on /json/version names `url` as its WebSocket instead of this server's own.
  void name_websocket(std::string url);
  int port() const { return port_; }
  // The methods received so far, in order.
  std::vector<std::string> methods() const;
  // The commands received so far, whole, in order.
  std::vector<boost::json::object> commands() const;

 private:
  void serve();
  void serve_connection(int fd);

  Script script_;
  int pages_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<int> current_fd_{-1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<boost::json::object> commands_;
  std::string named_websocket_;  // empty: our own
  std::thread thread_;
};

}  // namespace test_support
