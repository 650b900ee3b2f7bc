// The floor for the client's cost per event: the attach workload done by a peer that parses
// no JSON at all. It reads the socket, walks the WebSocket frames, matches method names by
// their prefix and finds the streaming URL by a plain search, reading at most every
// --gather-ms (2 by default, as the client's batched waits do). What this costs is what the
// kernel and the protocol cost; the client is measured against it.
//   floor_peer --cdp http://127.0.0.1:PORT [--mode full|bare] [--page URL] [--timeout-ms N]
//              [--gather-ms N] [--as-client]
// full (the default, needs --page): connect, open a page, go to URL, close the page. bare:
// only the connect (existing targets attached, then the setAutoAttach reply), then the socket
// is closed; t_capture stays -1 and t_close is the socket's close.
// --as-client: the same conversation as the client's, so that what is left between the two is
// the client's own cost: the open tabs are set up at the connect as the client sets them up
// (five commands each, until every resume is answered; other targets are let go), and before
// the socket closes new targets stop being held and every one held so far is resumed
// (Target.setAutoAttach with waitForDebuggerOnStart false, until its reply). It then also
// prints t_disconnect: from the tab's close reply (bare: from the connect) to the socket's close.
// Prints one JSON line: ok, error, t_connect, t_capture (navigation start to the streaming
// request), t_close, t_total (monotonic ms), n_messages, n_request_events. The browser is
// never closed. Linux/POSIX only; a benchmark, not a client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Args {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string page;
  bool bare = false;
  bool as_client = false;
  long timeout_ms = 30000;
  long gather_ms = 2;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "floor_peer: %s\nusage: floor_peer --cdp http://HOST:PORT [--mode full|bare] "
               "[--page URL] [--timeout-ms N] [--gather-ms N] [--as-client]\n",
               why);
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--as-client") {
      a.as_client = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) usage("an option without its value");
    const std::string value = argv[i + 1];
    if (name == "--cdp") {
      std::string_view v = value;
      if (v.starts_with("http://")) v.remove_prefix(7);
      const auto colon = v.rfind(':');
      if (colon == std::string_view::npos) usage("--cdp needs a port");
      a.host = std::string(v.substr(0, colon));
      a.port = std::atoi(std::string(v.substr(colon + 1)).c_str());
    } else if (name == "--page") {
      a.page = value;
    } else if (name == "--mode") {
      if (value != "full" && value != "bare") usage("--mode is full or bare");
      a.bare = value == "bare";
    } else if (name == "--timeout-ms") {
      a.timeout_ms = std::atol(value.c_str());
    } else if (name == "--gather-ms") {
      a.gather_ms = std::atol(value.c_str());
    } else {
      usage("unknown option");
    }
  }
  if (a.port <= 0 || a.port > 65535 || (!a.bare && a.page.empty()) || a.timeout_ms <= 0 ||
      a.gather_ms < 0)
    usage("bad options");
  return a;
}

int connect_tcp(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("host must be an IPv4 address");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The browser's WebSocket path, from /json/version, by a plain search.
std::string websocket_path(const Args& a) {
  const int fd = connect_tcp(a.host, a.port);
  const std::string req = "GET /json/version HTTP/1.1\r\nHost: " + a.host + ":" +
                          std::to_string(a.port) + "\r\nConnection: close\r\n\r\n";
  write_all(fd, req.data(), req.size());
  std::string body;
  char buf[4096];
  // Chromium keeps the connection open: read until the body that Content-Length announces.
  for (;;) {
    const auto head_end = body.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto cl = body.find("Content-Length:");
      if (cl != std::string::npos && cl < head_end &&
          body.size() >= head_end + 4 + std::strtoul(body.c_str() + cl + 15, nullptr, 10))
        break;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) break;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    body.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  const auto key = body.find("\"webSocketDebuggerUrl\"");
  const auto path = key == std::string::npos ? key : body.find("/devtools/", key);
  const auto end = path == std::string::npos ? path : body.find('"', path);
  if (end == std::string::npos) throw std::runtime_error("no webSocketDebuggerUrl");
  return body.substr(path, end - path);
}

class Peer {
 public:
  Peer(int fd, long gather_ms) : fd_(fd), gather_(std::chrono::milliseconds(gather_ms)) {
    buf_.reserve(1 << 20);
  }

  void send_text(std::string_view text) {
    // Client frames must be masked; an all-zero key leaves the payload as it is.
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<char>((n >> s) & 0xff));
    }
    frame.append(4, '\0');
    frame.append(text);
    write_all(fd_, frame.data(), frame.size());
  }

  // As the client, the connect and the disconnect read at once (their replies are waited
  // for), the rest of the session is batched.
  void gather(long ms) { gather_ = std::chrono::milliseconds(ms); }

  // Reads what has arrived, at most once per gather interval while bytes keep coming; an
  // idle socket is waited on at once. False at the deadline or when the socket ends.
  bool fill(Clock::time_point deadline) {
    if (last_read_brought_bytes_ && gather_.count() > 0) {
      const auto wake = last_read_ + gather_;
      if (wake > Clock::now()) {
        timespec ts{};
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
        ts.tv_nsec = static_cast<long>(left.count());
        ::nanosleep(&ts, nullptr);
      }
    }
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const ssize_t r = ::recv(fd_, scratch_, sizeof scratch_, MSG_DONTWAIT);
      if (r > 0) {
        buf_.append(scratch_, static_cast<std::size_t>(r));
        // Keep reading while the kernel has more.
        while (static_cast<std::size_t>(r) == sizeof scratch_) {
          const ssize_t more = ::recv(fd_, scratch_, sizeof scratch_, MSG_DONTWAIT);
          if (more <= 0) break;
          buf_.append(scratch_, static_cast<std::size_t>(more));
          if (static_cast<std::size_t>(more) < sizeof scratch_) break;
        }
        last_read_ = Clock::now();
        last_read_brought_bytes_ = true;
        return true;
      }
      if (r == 0) return false;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      last_read_brought_bytes_ = false;
      pollfd pfd{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    }
  }

  // The next whole text message in the buffer, or empty when none is complete yet.
  bool next(std::string_view& message) {
    for (;;) {
      const std::size_t avail = buf_.size() - pos_;
      if (avail < 2) break;
      const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
      const bool fin = (p[0] & 0x80) != 0;
      const int opcode = p[0] & 0x0f;
      std::uint64_t len = p[1] & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      if (avail < head + len) break;
      const std::string_view payload(buf_.data() + pos_ + head, static_cast<std::size_t>(len));
      pos_ += head + static_cast<std::size_t>(len);
      if (opcode == 0x8) throw std::runtime_error("the browser closed the WebSocket");
      if (opcode >= 0x8) continue;  // ping/pong: not sent by Chromium unasked
      if (!fin || opcode == 0x0) {
        if (opcode != 0x0) pieces_.clear();
        pieces_.append(payload);
        if (!fin) continue;
        message = pieces_;
        return true;
      }
      pieces_.clear();
      message = payload;
      return true;
    }
    // Compact the buffer once everything in it was handed out.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > (1u << 20)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return false;
  }

  std::string& buffer() { return buf_; }

 private:
  int fd_;
  Clock::duration gather_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string pieces_;
  char scratch_[65536];
  Clock::time_point last_read_{};
  bool last_read_brought_bytes_ = false;
};

bool has_prefix(std::string_view message, std::string_view method) {
  static constexpr std::string_view kHead = "{\"method\":\"";
  return message.size() > kHead.size() + method.size() && message.starts_with(kHead) &&
         message.substr(kHead.size(), method.size()) == method &&
         message[kHead.size() + method.size()] == '"';
}

// The value of the first `"key":"..."` after `from`, or empty.
std::string_view string_field(std::string_view message, std::string_view key,
                              std::size_t from = 0) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const auto at = message.find(pattern, from);
  if (at == std::string_view::npos) return {};
  const auto begin = at + pattern.size();
  const auto end = message.find('"', begin);
  if (end == std::string_view::npos) return {};
  return message.substr(begin, end - begin);
}

bool is_reply(std::string_view message, int id) {
  const std::string head = "{\"id\":" + std::to_string(id) + ",";
  return message.starts_with(head);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(args.timeout_ms);
  double t_connect = 0, t_capture = -1, t_close = 0, disconnect_ms = -1;
  long messages = 0, requests = 0;
  std::string error;
  try {
    const std::string path = websocket_path(args);
    const int fd = connect_tcp(args.host, args.port);
    const std::string upgrade = "GET " + path + " HTTP/1.1\r\nHost: " + args.host + ":" +
                                std::to_string(args.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    write_all(fd, upgrade.data(), upgrade.size());
    Peer batched(fd, 0);
    std::string& raw = batched.buffer();
    while (raw.find("\r\n\r\n") == std::string::npos) {
      if (!batched.fill(deadline)) throw std::runtime_error("no upgrade answer");
    }
    if (raw.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("upgrade refused");
    raw.erase(0, raw.find("\r\n\r\n") + 4);

    int next_id = 1;
    auto send = [&](const std::string& session, const std::string& method,
                    const std::string& params) {
      std::string m = "{\"id\":" + std::to_string(next_id++) + ",\"method\":\"" + method + "\"";
      if (!params.empty()) m += ",\"params\":" + params;
      if (!session.empty()) m += ",\"sessionId\":\"" + session + "\"";
      m += "}";
      batched.send_text(m);
      return next_id - 1;
    };
    const std::string auto_attach =
        R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true})";
    // --as-client: the resumes still unanswered; a target that attaches is set up (a page)
    // or resumed and let go, as the client does.
    std::vector<int> resumes;
    auto take_attach = [&](std::string_view m) {
      const std::string s(string_field(m, "sessionId"));
      const bool waiting = m.find("\"waitingForDebugger\":true") != std::string_view::npos;
      const std::string_view type = string_field(m, "type");
      const std::string_view url = string_field(m, "url");
      if (type == "browser") return;
      if (type == "page" && !url.starts_with("devtools://") &&
          !url.starts_with("chrome-extension://")) {
        send(
            s, "Network.enable",
            R"({"maxPostDataSize":1048576,"maxResourceBufferSize":89478485,"maxTotalBufferSize":134217728})");
        send(s, "Page.enable", "");
        send(s, "Page.setLifecycleEventsEnabled", R"({"enabled":true})");
        send(s, "Target.setAutoAttach", auto_attach);
        resumes.push_back(send(s, "Runtime.runIfWaitingForDebugger", ""));
        return;
      }
      if (waiting) resumes.push_back(send(s, "Runtime.runIfWaitingForDebugger", ""));
      send("", "Target.detachFromTarget", "{\"sessionId\":\"" + s + "\"}");
    };
    auto take_reply = [&](std::string_view m) {
      for (auto it = resumes.begin(); it != resumes.end(); ++it) {
        if (is_reply(m, *it)) {
          resumes.erase(it);
          return;
        }
      }
    };
    const int discover_id =
        args.as_client ? send("", "Target.setDiscoverTargets", R"({"discover":true})") : 0;
    const int attach_id = send("", "Target.setAutoAttach", auto_attach);
    std::string_view message;
    // Existing targets attach first; then the reply.
    bool attached = false, discovered = !args.as_client;
    while (!attached || !discovered || (args.as_client && !resumes.empty())) {
      if (!batched.fill(deadline)) throw std::runtime_error("no setAutoAttach reply");
      while (batched.next(message)) {
        ++messages;
        if (is_reply(message, attach_id)) attached = true;
        if (args.as_client) {
          if (is_reply(message, discover_id)) discovered = true;
          if (has_prefix(message, "Target.attachedToTarget")) take_attach(message);
          take_reply(message);
        }
      }
    }
    t_connect = ms_since(start);
    batched.gather(args.gather_ms);

    auto close_start = Clock::now();
    if (!args.bare) {
      const int create_id = send("", "Target.createTarget", R"({"url":"about:blank"})");
      std::string session;
      std::string target_id;
      bool created = false;
      while (!created || session.empty()) {
        if (!batched.fill(deadline)) throw std::runtime_error("no new page");
        while (batched.next(message)) {
          ++messages;
          if (is_reply(message, create_id)) {
            target_id = std::string(string_field(message, "targetId"));
            created = true;
          } else if (has_prefix(message, "Target.attachedToTarget")) {
            const std::string s(string_field(message, "sessionId"));
            if (string_field(message, "type") == "page" &&
                message.find("\"waitingForDebugger\":true") != std::string_view::npos) {
              session = s;
            } else {
              send(s, "Runtime.runIfWaitingForDebugger", "");
            }
          }
        }
      }
      send(session, "Network.enable", "");
      send(session, "Page.enable", "");
      send(session, "Page.setLifecycleEventsEnabled", R"({"enabled":true})");
      send(session, "Target.setAutoAttach", auto_attach);
      // As the client's new page: the page is ready once the resume is answered. Navigating
      // earlier can miss the first requests (Network.enable may be answered after the
      // navigation started).
      const int resume_id = send(session, "Runtime.runIfWaitingForDebugger", "");
      for (bool resumed = false; !resumed;) {
        if (!batched.fill(deadline)) throw std::runtime_error("no resume reply");
        while (batched.next(message)) {
          ++messages;
          if (is_reply(message, resume_id))
            resumed = true;
          else if (has_prefix(message, "Target.attachedToTarget"))
            send(std::string(string_field(message, "sessionId")), "Runtime.runIfWaitingForDebugger",
                 "");
        }
      }

      // As the client's goto_: until the navigation's DOMContentLoaded, and the streaming
      // request (which may come before or after it).
      const auto nav_start = Clock::now();
      const int nav_id = send(session, "Page.navigate", "{\"url\":\"" + args.page + "\"}");
      std::string loader;
      std::vector<std::string> loaded;  // loaderIds of DOMContentLoaded seen so far
      auto dom_loaded = [&] {
        for (const auto& l : loaded)
          if (!loader.empty() && l == loader) return true;
        return false;
      };
      while (t_capture < 0 || !dom_loaded()) {
        if (!batched.fill(deadline)) throw std::runtime_error("no streaming request in time");
        while (batched.next(message)) {
          ++messages;
          if (has_prefix(message, "Network.requestWillBeSent")) {
            ++requests;
            const auto req = message.find("\"request\":{");
            const std::string_view url = req == std::string_view::npos
                                             ? std::string_view{}
                                             : string_field(message, "url", req);
            if (t_capture < 0 && url.find("/rufus/cl/streaming") != std::string_view::npos)
              t_capture = ms_since(nav_start);
          } else if (has_prefix(message, "Page.lifecycleEvent")) {
            if (string_field(message, "name") == "DOMContentLoaded")
              loaded.emplace_back(string_field(message, "loaderId"));
          } else if (is_reply(message, nav_id)) {
            loader = std::string(string_field(message, "loaderId"));
          } else if (has_prefix(message, "Target.attachedToTarget")) {
            send(std::string(string_field(message, "sessionId")), "Runtime.runIfWaitingForDebugger",
                 "");
          }
        }
      }
      close_start = Clock::now();
      const int close_id = send("", "Target.closeTarget", "{\"targetId\":\"" + target_id + "\"}");
      bool closed = false;
      while (!closed) {
        if (!batched.fill(deadline)) throw std::runtime_error("no closeTarget reply");
        while (batched.next(message)) {
          ++messages;
          if (is_reply(message, close_id)) closed = true;
        }
      }
    }
    double t_disconnect = 0;
    if (args.as_client) {
      batched.gather(0);
      const auto disconnect_start = Clock::now();
      const int release_id =
          send("", "Target.setAutoAttach",
               R"({"autoAttach":true,"waitForDebuggerOnStart":false,"flatten":true})");
      for (bool released = false; !released || !resumes.empty();) {
        if (!batched.fill(deadline)) throw std::runtime_error("no reply to the release");
        while (batched.next(message)) {
          ++messages;
          if (is_reply(message, release_id)) released = true;
          if (has_prefix(message, "Target.attachedToTarget") &&
              message.find("\"waitingForDebugger\":true") != std::string_view::npos) {
            resumes.push_back(send(std::string(string_field(message, "sessionId")),
                                   "Runtime.runIfWaitingForDebugger", ""));
          }
          take_reply(message);
        }
      }
      t_disconnect = ms_since(disconnect_start);
    }
    ::close(fd);
    t_close = ms_since(close_start);
    if (args.as_client) disconnect_ms = t_disconnect;
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::string disconnect;
  if (disconnect_ms >= 0) disconnect = ",\"t_disconnect\":" + std::to_string(disconnect_ms);
  std::printf(
      "{\"ok\":%s,\"error\":\"%s\",\"t_connect\":%.3f,\"t_capture\":%.3f,\"t_close\":%.3f%s,"
      "\"t_total\":%.3f,\"n_messages\":%ld,\"n_request_events\":%ld}\n",
      error.empty() ? "true" : "false", error.c_str(), t_connect, t_capture, t_close,
      disconnect.c_str(), ms_since(start), messages, requests);
  return error.empty() ? 0 : 1;
}
