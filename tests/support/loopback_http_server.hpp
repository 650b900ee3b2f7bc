#pragma once

// A tiny HTTP server on 127.0.0.1 for tests, on a port the OS picks, served by one
// background thread until the object is destroyed.
//
// Each accepted connection takes the next action of the server's script; the last action
// repeats for every later connection. answer_next puts actions ahead of the script. A request is
// recorded (its target, in arrival order) as soon as its header is complete, before the action
// runs, so a test that saw the answer also sees the record.
//
//   LoopbackHttpServer ok(LoopbackHttpServer::status(200));
//   LoopbackHttpServer flaky({LoopbackHttpServer::close(), LoopbackHttpServer::status(503)});
//   LoopbackHttpServer silent(LoopbackHttpServer::silent());   // accepts, never answers
//   int refused = closed_port();

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ports.hpp"  // closed_port, which most users of the server want too

namespace test_support {

class LoopbackHttpServer {
 public:
  struct Action {
    enum class Kind { kStatus, kSilent, kClose, kGarbage } kind = Kind::kStatus;
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  // Answers with this status and body (Content-Length set, then the connection closes).
  static Action status(int code, std::string body = "{}");
  // A 200 answer with an HTML page.
  static Action html(std::string page);
  // Reads the request and never answers; the connection stays open until the server stops.
  static Action silent();
  // Reads the request and closes the connection without an answer.
  static Action close();
  // Reads the request and answers with bytes that are not HTTP.
  static Action garbage();

  // `port` 0 lets the OS choose; another value binds that port (throws when taken).
  explicit LoopbackHttpServer(Action action, int port = 0);
  explicit LoopbackHttpServer(std::vector<Action> script, int port = 0);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Request targets received so far ("/json/version", ...), in arrival order.
  std::vector<std::string> targets() const;
  // The next `n` connections take `action`; then the script goes on where it was.
  void answer_next(int n, Action action);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A listening socket on 127.0.0.1 (close-on-exec) on `port`, or on one the OS picks when it
// is 0; its port goes to `port_out`. Throws std::system_error.
int listen_loopback(int& port_out, int port = 0);

}  // namespace test_support
