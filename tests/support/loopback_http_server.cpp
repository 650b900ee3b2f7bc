#include "tests/support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace test_support {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; nothing to report
    off += static_cast<std::size_t>(n);
  }
}

std::string reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

struct LoopbackHttpServer::State {
  std::vector<Action> script;
  int ahead_left = 0;  // under `mutex`, with `ahead`
  Action ahead;
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::thread thread;

  struct Conn {
    int fd;
    Action action;
    std::string in;
    bool answered = false;  // silent connections stay, reading and discarding
  };

  Action next_action(std::size_t& accepted) {
    {
      std::lock_guard lock(mutex);
      if (ahead_left > 0) {
        --ahead_left;
        return ahead;
      }
    }
    return script[std::min(accepted++, script.size() - 1)];
  }

  void run() {
    std::vector<Conn> conns;
    std::size_t accepted = 0;
    for (;;) {
      std::vector<pollfd> fds{{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      std::vector<Conn> next;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (!fds[i + 2].revents) {
          next.push_back(std::move(c));
          continue;
        }
        char buf[4096];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c.fd);
          continue;
        }
        if (c.answered) {
          next.push_back(std::move(c));
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.in.find("\r\n\r\n") == std::string::npos) {
          next.push_back(std::move(c));
          continue;
        }
        {
          // "GET /target HTTP/1.1"
          auto sp1 = c.in.find(' ');
          auto sp2 = c.in.find(' ', sp1 + 1);
          std::lock_guard lock(mutex);
          targets.push_back(sp1 == std::string::npos ? std::string()
                                                     : c.in.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        c.answered = true;
        switch (c.action.kind) {
          case Action::Kind::kStatus:
            write_all(c.fd, "HTTP/1.1 " + std::to_string(c.action.status) + " " +
                                reason(c.action.status) +
                                "\r\nContent-Type: " + c.action.content_type +
                                "\r\nContent-Length: " + std::to_string(c.action.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + c.action.body);
            ::close(c.fd);
            break;
          case Action::Kind::kGarbage:
            write_all(c.fd, "this is not http\r\n\r\n");
            ::close(c.fd);
            break;
          case Action::Kind::kClose:
            ::close(c.fd);
            break;
          case Action::Kind::kSilent:
            next.push_back(std::move(c));
            break;
        }
      }
      conns = std::move(next);
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back(Conn{fd, next_action(accepted), {}, false});
      }
    }
    for (const auto& c : conns) ::close(c.fd);
  }
};

LoopbackHttpServer::Action LoopbackHttpServer::status(int code, std::string body) {
  return Action{Action::Kind::kStatus, code, std::move(body)};
}
LoopbackHttpServer::Action LoopbackHttpServer::html(std::string page) {
  return Action{Action::Kind::kStatus, 200, std::move(page), "text/html; charset=utf-8"};
}
LoopbackHttpServer::Action LoopbackHttpServer::silent() { return {Action::Kind::kSilent, 0, {}}; }
LoopbackHttpServer::Action LoopbackHttpServer::close() { return {Action::Kind::kClose, 0, {}}; }
LoopbackHttpServer::Action LoopbackHttpServer::garbage() { return {Action::Kind::kGarbage, 0, {}}; }

LoopbackHttpServer::LoopbackHttpServer(Action action, int port)
    : LoopbackHttpServer(std::vector<Action>{std::move(action)}, port) {}

LoopbackHttpServer::LoopbackHttpServer(std::vector<Action> script, int port)
    : state_(std::make_unique<State>()) {
  if (script.empty()) throw std::invalid_argument("LoopbackHttpServer: empty script");
  state_->script = std::move(script);
  state_->listen_fd = listen_loopback(state_->port, port);
  state_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake_fd < 0) {
    ::close(state_->listen_fd);
    throw_errno("eventfd");
  }
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  std::uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof one);
  state_->thread.join();
  ::close(state_->listen_fd);
  ::close(state_->wake_fd);
}

int LoopbackHttpServer::port() const { return state_->port; }

std::string LoopbackHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<std::string> LoopbackHttpServer::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

void LoopbackHttpServer::answer_next(int n, Action action) {
  std::lock_guard lock(state_->mutex);
  state_->ahead_left = n;
  state_->ahead = std::move(action);
}

int listen_loopback(int& port_out, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    throw_errno("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_out = ntohs(addr.sin_port);
  return fd;
}

}  // namespace test_support
