#include "tests/support/fake_devtools_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

std::string str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The fake browser behind one WebSocket.
class Browser {
 public:
  Browser(const FakeDevToolsOptions& options, websocket::stream<tcp::socket>& ws)
      : options_(options), ws_(ws) {
    pages_.push_back({"T0", "S0"});
  }

  void handle(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const json::object& m = v.as_object();
    const json::value* idv = m.if_contains("id");
    if (!idv || !idv->is_int64()) return;
    const std::int64_t id = idv->as_int64();
    const std::string method = str(m, "method");
    const std::string session = str(m, "sessionId");
    static const json::object kEmpty;
    const json::value* pv = m.if_contains("params");
    const json::object& params = pv && pv->is_object() ? pv->as_object() : kEmpty;
    if (stalled_.count(session)) return;
    if (options_.stall_on.count(method)) {
      stalled_.insert(session);
      return;
    }
    if (session.empty()) {
      root(id, method, params);
    } else {
      page(id, session, method, params);
    }
  }

 private:
  struct Page {
    std::string target, session;
  };

  void send(const json::object& o) { ws_.write(asio::buffer(json::serialize(o))); }
  void reply(std::int64_t id, json::object result, const std::string& session = "") {
    json::object o{{"id", id}, {"result", std::move(result)}};
    if (!session.empty()) o["sessionId"] = session;
    send(o);
  }
  void event(const std::string& method, json::object params, const std::string& session = "") {
    json::object o{{"method", method}, {"params", std::move(params)}};
    if (!session.empty()) o["sessionId"] = session;
    send(o);
  }
  void attached(const Page& p, bool waiting) {
    event("Target.attachedToTarget",
          {{"sessionId", p.session},
           {"targetInfo",
            {{"targetId", p.target}, {"type", "page"}, {"url", "about:blank"}, {"attached", true}}},
           {"waitingForDebugger", waiting}});
  }

  void root(std::int64_t id, const std::string& method, const json::object& params) {
    if (method == "Target.setAutoAttach") {
      for (const auto& p : pages_) attached(p, false);
      reply(id, {});
    } else if (method == "Target.createTarget") {
      Page p{"T" + std::to_string(pages_.size()), "S" + std::to_string(pages_.size())};
      pages_.push_back(p);
      attached(p, true);
      reply(id, {{"targetId", p.target}});
    } else if (method == "Target.closeTarget") {
      const std::string target = str(params, "targetId");
      for (const auto& p : pages_) {
        if (p.target != target) continue;
        event("Inspector.detached", {{"reason", "Render process gone."}}, p.session);
        event("Target.detachedFromTarget", {{"sessionId", p.session}, {"targetId", p.target}});
      }
      reply(id, {{"success", true}});
    } else if (method == "Storage.getCookies") {
      json::array cookies;
      for (int i = 0; i < options_.cookies; ++i) {
        cookies.push_back({{"name", "c" + std::to_string(i)},
                           {"value", "v" + std::to_string(i)},
                           {"domain", "127.0.0.1"},
                           {"path", "/"},
                           {"expires", -1},
                           {"httpOnly", false},
                           {"secure", false},
                           {"session", true}});
      }
      reply(id, {{"cookies", std::move(cookies)}});
    } else if (method == "Target.attachToBrowserTarget") {
      reply(id, {{"sessionId", "BROWSER"}});
    } else if (method == "Target.createBrowserContext") {
      reply(id, {{"browserContextId", "C1"}});
    } else {
      reply(id, {});
    }
  }

  void page(std::int64_t id, const std::string& session, const std::string& method,
            const json::object& params) {
    std::string target;
    for (const auto& p : pages_) {
      if (p.session == session) target = p.target;
    }
    if (session == "BROWSER") {
      reply(id, {}, session);
      if (method == "Browser.close") throw std::runtime_error("closing");
      return;
    }
    if (target.empty()) {
      send({{"id", id},
            {"error", {{"code", -32001}, {"message", "Session with given id not found."}}},
            {"sessionId", session}});
      return;
    }
    if (method == "Page.navigate") {
      const std::string loader = "L" + std::to_string(++loaders_);
      reply(id, {{"frameId", target}, {"loaderId", loader}}, session);
      event("Page.frameNavigated",
            {{"frame", {{"id", target}, {"loaderId", loader}, {"url", str(params, "url")}}}},
            session);
      for (const char* name : {"DOMContentLoaded", "load"}) {
        event("Page.lifecycleEvent",
              {{"frameId", target}, {"loaderId", loader}, {"name", name}, {"timestamp", 1.0}},
              session);
      }
    } else if (method == "Runtime.evaluate") {
      reply(id, {{"result", {{"type", "string"}, {"value", options_.evaluate_value}}}}, session);
    } else {
      reply(id, {}, session);
    }
  }

  const FakeDevToolsOptions& options_;
  websocket::stream<tcp::socket>& ws_;
  std::vector<Page> pages_;
  std::set<std::string> stalled_;
  int loaders_ = 0;
};

}  // namespace

FakeDevToolsServer::FakeDevToolsServer(FakeDevToolsOptions options)
    : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("fake DevTools endpoint: " + why);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDevToolsServer::~FakeDevToolsServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) ::close(fd);
}

std::string FakeDevToolsServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

int FakeDevToolsServer::received(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = received_.find(method);
  return it == received_.end() ? 0 : it->second;
}

void FakeDevToolsServer::accept_loop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeDevToolsServer::serve(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  // The socket works on a duplicate so that the stop can still shut `fd` down safely.
  socket.assign(tcp::v4(), ::dup(fd), ec);
  if (ec) return;
  try {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req);
    if (!websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = json::serialize(json::object{
          {"Browser", "HeadlessChrome/1.0"},
          {"webSocketDebuggerUrl",
           "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/fake"}});
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res);
    } else {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(req);
      ws.text(true);
      Browser browser(options_, ws);
      for (;;) {
        beast::flat_buffer msg;
        ws.read(msg);
        const std::string text = beast::buffers_to_string(msg.data());
        {
          boost::system::error_code pec;
          json::value v = json::parse(text, pec);
          if (!pec && v.is_object()) {
            if (const auto* m = v.as_object().if_contains("method"); m && m->is_string()) {
              std::lock_guard<std::mutex> lock(mu_);
              ++received_[std::string(m->as_string())];
            }
          }
        }
        browser.handle(text);
      }
    }
  } catch (const std::exception&) {
    // The client went away, or the server is stopping.
  }
}

}  // namespace test_support
