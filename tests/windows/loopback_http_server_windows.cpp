// The Winsock build of tests/support/loopback_http_server.cpp, for the Windows tests: the
// same server, woken by a flag instead of an eventfd.

#include <winsock2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/loopback_http_server.hpp"

namespace test_support {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(::WSAGetLastError(), std::system_category(), what);
}

struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
};
const WinsockStartup g_winsock;

SOCKET as_socket(int fd) { return static_cast<SOCKET>(fd); }
void close_fd(int fd) { ::closesocket(as_socket(fd)); }

void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    int n = ::send(as_socket(fd), data.data() + off, static_cast<int>(data.size() - off), 0);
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
  std::atomic<bool> stop{false};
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
      std::vector<WSAPOLLFD> fds{{INVALID_SOCKET, 0, 0}, {as_socket(listen_fd), POLLRDNORM, 0}};
      for (const auto& c : conns) fds.push_back({as_socket(c.fd), POLLRDNORM, 0});
      // The first slot stays unused (INVALID_SOCKET is ignored); the flag ends the loop.
      if (::WSAPoll(fds.data() + 1, static_cast<ULONG>(fds.size() - 1), 50) < 0) break;
      if (stop.load()) break;
      std::vector<Conn> next;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (!fds[i + 2].revents) {
          next.push_back(std::move(c));
          continue;
        }
        char buf[4096];
        int n = ::recv(as_socket(c.fd), buf, sizeof buf, 0);
        if (n <= 0) {
          close_fd(c.fd);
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
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(c.action.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + c.action.body);
            close_fd(c.fd);
            break;
          case Action::Kind::kGarbage:
            write_all(c.fd, "this is not http\r\n\r\n");
            close_fd(c.fd);
            break;
          case Action::Kind::kClose:
            close_fd(c.fd);
            break;
          case Action::Kind::kSilent:
            next.push_back(std::move(c));
            break;
        }
      }
      conns = std::move(next);
      if (fds[1].revents & POLLRDNORM) {
        SOCKET fd = ::accept(as_socket(listen_fd), nullptr, nullptr);
        if (fd != INVALID_SOCKET) {
          conns.push_back(Conn{static_cast<int>(fd), next_action(accepted), {}, false});
        }
      }
    }
    for (const auto& c : conns) close_fd(c.fd);
  }
};

LoopbackHttpServer::Action LoopbackHttpServer::status(int code, std::string body) {
  return Action{Action::Kind::kStatus, code, std::move(body)};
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
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  state_->stop.store(true);
  state_->thread.join();
  close_fd(state_->listen_fd);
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
  // Overlapped, so that Boost.Asio can take over an accepted socket (its I/O completion port
  // needs that); the blocking calls here work on it all the same.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) throw_errno("socket");
  const int fd = static_cast<int>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    const int e = ::WSAGetLastError();
    ::closesocket(s);
    throw std::system_error(e, std::system_category(), "bind/listen");
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port_out = ntohs(addr.sin_port);
  return fd;
}

int closed_port() {
  int port = 0;
  int fd = listen_loopback(port);
  close_fd(fd);
  return port;
}

}  // namespace test_support
