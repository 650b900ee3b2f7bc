#include "tests/support/fake_devtools_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>

#include "tests/support/loopback_http_server.hpp"

namespace test_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

#ifdef _WIN32
int accept_connection(int listen_fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
void shut_down(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }
void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
// Winsock wakes a blocked accept() only by closing the listening socket.
constexpr bool kCloseWakesAccept = true;
#else
int accept_connection(int listen_fd) {
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}
void shut_down(int fd) { ::shutdown(fd, SHUT_RDWR); }
void close_socket(int fd) { ::close(fd); }
constexpr bool kCloseWakesAccept = false;
#endif

class SocketPeer : public FakeDevToolsServer::Peer {
 public:
  explicit SocketPeer(websocket::stream<tcp::socket>& ws) : ws_(ws) {}

  void send(const std::string& text) override {
    if (gone_) return;
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    if (ec) gone_ = true;
  }
  void reply(const json::object& command, json::value result) override {
    json::object msg{{"id", command.at("id")}, {"result", std::move(result)}};
    if (auto* s = command.if_contains("sessionId")) msg["sessionId"] = *s;
    send(json::serialize(msg));
  }
  void error(const json::object& command, int code, const std::string& message) override {
    json::object msg{{"id", command.at("id")},
                     {"error", json::object{{"code", code}, {"message", message}}}};
    if (auto* s = command.if_contains("sessionId")) msg["sessionId"] = *s;
    send(json::serialize(msg));
  }
  void event(const std::string& method, json::object params,
             const std::string& session_id) override {
    json::object msg{{"method", method}, {"params", std::move(params)}};
    if (!session_id.empty()) msg["sessionId"] = session_id;
    send(json::serialize(msg));
  }
  void close() override {
    if (gone_) return;
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    drop();
  }
  void drop() override {
    gone_ = true;
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  bool gone() const { return gone_; }

 private:
  websocket::stream<tcp::socket>& ws_;
  bool gone_ = false;
};

}  // namespace

FakeDevToolsServer::FakeDevToolsServer(Script script, int pages)
    : script_(std::move(script)), pages_(pages) {
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

FakeDevToolsServer::~FakeDevToolsServer() {
  stopping_ = true;
  // Wakes the blocked accept() or read() of the server thread.
  shut_down(listen_fd_);
  if (kCloseWakesAccept) close_socket(listen_fd_);
  if (int fd = current_fd_.load(); fd >= 0) shut_down(fd);
  thread_.join();
  if (!kCloseWakesAccept) close_socket(listen_fd_);
}

std::string FakeDevToolsServer::http_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeDevToolsServer::name_websocket(std::string url) {
  std::lock_guard<std::mutex> lock(mutex_);
  named_websocket_ = std::move(url);
}

std::vector<std::string> FakeDevToolsServer::methods() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : commands_) {
    const json::value* m = c.if_contains("method");
    out.push_back(m && m->is_string() ? std::string(m->as_string()) : "");
  }
  return out;
}

std::vector<json::object> FakeDevToolsServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeDevToolsServer::serve() {
  while (!stopping_) {
    const int fd = accept_connection(listen_fd_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    current_fd_ = fd;
    if (stopping_) shut_down(fd);
    serve_connection(fd);
    current_fd_ = -1;
  }
}

void FakeDevToolsServer::serve_connection(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    close_socket(fd);
    return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::read(socket, buffer, req, ec);
  if (ec) return;

  if (!websocket::is_upgrade(req)) {
    http::response<http::string_body> res;
    res.version(11);
    if (req.target().starts_with("/json/version")) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      std::string named;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        named = named_websocket_;
      }
      if (named.empty())
        named = "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/fake";
      res.body() =
          json::serialize(json::object{{"Browser", "Fake/1.0"}, {"webSocketDebuggerUrl", named}});
    } else {
      res.result(http::status::not_found);
    }
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return;
  }

  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.read_message_max(64 << 20);
  ws.accept(req, ec);
  if (ec) return;
  SocketPeer peer(ws);
  while (!stopping_ && !peer.gone()) {
    beast::flat_buffer in;
    ws.read(in, ec);
    if (ec) return;
    json::value v = json::parse(beast::buffers_to_string(in.data()), ec);
    if (ec || !v.is_object()) continue;
    const json::object& cmd = v.as_object();
    const json::value* m = cmd.if_contains("method");
    const std::string method = m && m->is_string() ? std::string(m->as_string()) : "";
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(cmd);
    }
    if (script_ && script_(peer, cmd)) continue;
    if (method == "Target.setAutoAttach" && !cmd.contains("sessionId")) {
      for (int i = 1; i <= pages_; ++i) {
        const std::string n = std::to_string(i);
        json::object info{{"targetId", "target-" + n},
                          {"type", "page"},
                          {"url", "about:blank"},
                          {"attached", true}};
        json::object params{{"sessionId", "page-" + n},
                            {"targetInfo", std::move(info)},
                            {"waitingForDebugger", false}};
        peer.event("Target.attachedToTarget", std::move(params), "");
      }
    }
    if (method == "Target.attachToBrowserTarget") {
      peer.reply(cmd, json::object{{"sessionId", "browser-session"}});
    } else {
      peer.reply(cmd, json::object{});
    }
  }
}

}  // namespace test_support
