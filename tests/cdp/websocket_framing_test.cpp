// The transport's own WebSocket framing against a server that writes raw bytes: frames
// split and joined across reads, control frames between pieces, the length forms, the
// faults that end the connection, and the upgrade answer. Also the request-event reader
// against the general parser it stands in for.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automation/errors.hpp"
#include "cdp/browser.hpp"
#include "cdp/network.hpp"
#include "cdp/transport_error.hpp"
#include "cdp/websocket_frames.hpp"
#include "cdp/websocket_handshake.hpp"
#include "cdp/websocket_transport.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {
using namespace std::chrono_literals;

// An unmasked server frame.
std::string frame(std::uint8_t first_byte, const std::string& payload) {
  std::string f(1, static_cast<char>(first_byte));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  return f + payload;
}
std::string text(const std::string& payload) { return frame(0x81, payload); }

struct ClientFrame {
  int opcode;
  std::string payload;
};

// Accepts one connection, answers the upgrade (`answer` replaces the 101 when set) with
// `bytes` right behind it, then decodes what the client sends until it hangs up.
class RawServer {
 public:
  explicit RawServer(std::string bytes, std::string answer = {})
      : bytes_(std::move(bytes)), answer_(std::move(answer)) {
    listen_fd_ = test_support::listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // Valid once the client has closed its end (join first).
  std::vector<ClientFrame> received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) > 0;
  }

  void serve() {
    if (!wait_readable(listen_fd_)) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[65536];
    while (in.find("\r\n\r\n") == std::string::npos && wait_readable(fd)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = answer_;
    if (answer.empty()) {
      const auto at = in.find("Sec-WebSocket-Key: ");
      const auto end = in.find("\r\n", at);
      const std::string key = in.substr(at + 19, end - at - 19);
      answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          cdp::websocket::accept_for(key) + "\r\n\r\n";
    }
    const std::string out = answer + bytes_;
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);  // the end of the script is the end of the stream
    in.erase(0, in.find("\r\n\r\n") + 4);
    while (wait_readable(fd)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Client frames: masked, one piece each.
    std::size_t i = 0;
    while (i + 2 <= in.size()) {
      const auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
      std::uint64_t len = b(i + 1) & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        len = (std::uint64_t{b(i + 2)} << 8) | b(i + 3);
        head = 4;
      } else if (len == 127) {
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | b(i + 2 + k);
        head = 10;
      }
      if (!(b(i + 1) & 0x80) || i + head + 4 + len > in.size()) break;
      std::string payload = in.substr(i + head + 4, len);
      for (std::size_t k = 0; k < len; ++k) payload[k] ^= in[i + head + k % 4];
      received_.push_back({b(i) & 0x0F, std::move(payload)});
      i += head + 4 + len;
    }
  }

  std::string bytes_;
  std::string answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<ClientFrame> received_;
};

std::vector<std::string> drain(cdp::Transport& t) {
  std::vector<std::string> got;
  const auto deadline = cdp::Clock::now() + 10s;
  while (t.is_open() && cdp::Clock::now() < deadline) {
    if (auto m = t.receive(deadline)) got.emplace_back(*m);
  }
  return got;
}

TEST(WebSocketFraming, MessagesComeWholeAndInOrderWhateverTheirFraming) {
  const std::string big(70000, 'b');
  const std::string mid(300, 'm');
  // A message in three pieces with a ping and a pong between them, then the 64-bit and
  // 16-bit length forms, an empty message, a binary one, and an end without a close frame.
  const std::string bytes = frame(0x01, "hel") + frame(0x89, "are you there") + frame(0x00, "lo ") +
                            frame(0x8A, "") + frame(0x80, "world") + text(big) + text(mid) +
                            text("") + frame(0x82, "bin");
  RawServer server(bytes);
  cdp::WebSocketTransport t;
  const auto deadline = cdp::Clock::now() + 10s;
  t.connect("127.0.0.1", std::to_string(server.port()), "/devtools/browser/x", deadline);
  EXPECT_EQ(drain(t), (std::vector<std::string>{"hello world", big, mid, "", "bin"}));
  EXPECT_EQ(t.close_reason(), "the connection to the browser was lost (End of file)");
  const auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, 0xA);
  EXPECT_EQ(sent[0].payload, "are you there");
}

TEST(WebSocketFraming, WhatTheClientSendsIsMaskedAndWhole) {
  RawServer server(frame(0x88, "\x03\xE8"));
  cdp::WebSocketTransport t;
  const auto deadline = cdp::Clock::now() + 10s;
  t.connect("127.0.0.1", std::to_string(server.port()), "/devtools/browser/x", deadline);
  const std::string small = R"({"id":1,"method":"A.b"})";
  const std::string large(100000, 'x');
  ASSERT_TRUE(t.send(small, deadline));
  ASSERT_TRUE(t.send(large, deadline));
  drain(t);
  EXPECT_EQ(t.close_reason(), "the browser closed the connection");
  const auto sent = server.received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, small);
  EXPECT_EQ(sent[1].payload, large);
  EXPECT_EQ(sent[2].opcode, 0x8);  // the close answered with its code
  EXPECT_EQ(sent[2].payload, "\x03\xE8");
}

TEST(WebSocketFraming, BrokenFramingEndsTheConnectionWithAReason) {
  const struct {
    std::string name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"masked", std::string("\x81\x82\x01\x02\x03\x04xy", 8), "a masked frame"},
      {"reserved bits", frame(0xC1, "x"), "reserved bits set"},
      {"unknown opcode", frame(0x83, "x"), "an unknown opcode"},
      {"long ping", frame(0x89, std::string(126, 'p')), "a fragmented or long control frame"},
      {"stray continuation", frame(0x80, "x"), "a continuation outside a message"},
      {"message in a message", frame(0x01, "a") + text("b"),
       "a new message inside a fragmented one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What came before the fault is still handed out.
    RawServer server(text("first") + c.bytes);
    cdp::WebSocketTransport t;
    t.connect("127.0.0.1", std::to_string(server.port()), "/x", cdp::Clock::now() + 10s);
    EXPECT_EQ(drain(t), std::vector<std::string>{"first"});
    EXPECT_EQ(t.close_reason(), "the browser broke the WebSocket framing (" + c.reason + ")");
  }
}

// How the connection ended, as a code a program can test; a send after the end gives it.
TEST(WebSocketFraming, TheEndOfTheConnectionHasItsErrorCode) {
  const struct {
    std::string name;
    std::string bytes;
    boost::system::error_code error;
  } cases[] = {
      {"close frame", frame(0x88, "\x03\xE8"), cdp::TransportError::closed_by_peer},
      {"socket end", text("x"), boost::asio::error::eof},
      {"framing", frame(0xC1, "x"), cdp::TransportError::bad_framing},
      {"too large", text(std::string(2u << 20, 'x')), cdp::TransportError::message_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.bytes);
    cdp::WebSocketTransport t(1u << 20);
    const auto deadline = cdp::Clock::now() + 10s;
    t.connect("127.0.0.1", std::to_string(server.port()), "/x", deadline);
    EXPECT_FALSE(t.error());
    drain(t);
    EXPECT_EQ(t.error(), c.error) << t.error().message();
    boost::system::error_code ec;
    t.send("{}", deadline, ec);
    EXPECT_EQ(ec, c.error);
  }
  RawServer quiet(text("x"));
  cdp::WebSocketTransport ours;
  ours.connect("127.0.0.1", std::to_string(quiet.port()), "/x", cdp::Clock::now() + 10s);
  ours.close(cdp::Clock::now() + 2s);
  EXPECT_EQ(ours.error(), cdp::TransportError::closed);
}

TEST(WebSocketFraming, TheSizeLimitHoldsForPiecesTogether) {
  const std::string half(600 << 10, 'h');
  RawServer server(frame(0x01, half) + frame(0x80, half));
  cdp::WebSocketTransport t(1u << 20);
  t.connect("127.0.0.1", std::to_string(server.port()), "/x", cdp::Clock::now() + 10s);
  EXPECT_TRUE(drain(t).empty());
  EXPECT_EQ(t.close_reason(), "the browser sent a message larger than 1 MiB");
}

TEST(WebSocketFraming, AnUpgradeThatDoesNotHappenFailsTheConnect) {
  const struct {
    std::string name;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "the server answered 403 Forbidden"},
      {"wrong key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n",
       "Sec-WebSocket-Accept does not match"},
      {"not websocket", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
       "did not switch to the WebSocket protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server("", c.answer);
    cdp::WebSocketTransport t;
    try {
      t.connect("127.0.0.1", std::to_string(server.port()), "/x", cdp::Clock::now() + 10s);
      ADD_FAILURE() << "connected";
    } catch (const automation::Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("failed the WebSocket handshake with ws://127.0.0.1:"), std::string::npos)
          << what;
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
    }
    EXPECT_FALSE(t.is_open());
  }
}

TEST(WebSocketHandshake, Sha1AndTheAcceptKeyOfTheProtocolsExample) {
  const auto hex = [](const std::array<std::uint8_t, 20>& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) out += {digits[b >> 4], digits[b & 15]};
    return out;
  };
  // Lengths around the padding's one-block and two-block forms.
  EXPECT_EQ(hex(cdp::websocket::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(cdp::websocket::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(cdp::websocket::sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex(cdp::websocket::sha1(std::string(1000000, 'a'))),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(cdp::websocket::accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::array<std::uint8_t, 16> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(cdp::websocket::make_key(nonce), "AQIDBAUGBwgJCgsMDQ4PEA==");
}

TEST(WebSocketFrameReader, AStreamFedByteByByteGivesTheSameItems) {
  using Item = cdp::websocket::FrameReader::Item;
  const std::string big(70000, 'b');
  const std::string bytes = frame(0x01, "hel") + frame(0x89, "ping") + frame(0x80, "lo") +
                            text(big) + frame(0x8A, "") + text("") + frame(0x88, "\x03\xE8");
  const auto items = [&](std::size_t piece) {
    cdp::websocket::FrameReader reader(1u << 20);
    std::vector<std::pair<Item::Kind, std::string>> got;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      reader.feed(std::string_view(bytes).substr(at, piece));
      for (Item item = reader.next(); item.kind != Item::none; item = reader.next()) {
        got.emplace_back(item.kind, item.payload);
        if (item.kind == Item::close) return got;
        reader.done();
      }
    }
    return got;
  };
  const std::vector<std::pair<Item::Kind, std::string>> expected = {{Item::ping, "ping"},
                                                                    {Item::message, "hello"},
                                                                    {Item::message, big},
                                                                    {Item::message, ""},
                                                                    {Item::close, "\x03\xE8"}};
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, bytes.size()}) {
    EXPECT_EQ(items(piece), expected) << piece;
  }
}

TEST(RequestEventReader, ReadsWhatTheGeneralParserReadsOrLeavesItToIt) {
  using cdp::network::ReadResult;
  const std::string head = R"({"method":"Network.requestWillBeSent","params":)";
  const struct {
    std::string name;
    std::string params;
    ReadResult expected;
  } cases[] = {
      {"a fetch, escapes and a stack",
       R"({"requestId":"7.1","documentURL":"http://a.test/","request":{"url":"http://a.test/x?q=\u00e9\"","urlFragment":"#f","method":"GET","headers":{"User-Agent":"UA \"quoted\"","Accept":"*/*"},"isSameSite":true,"initialPriority":"High"},"timestamp":1.5,"initiator":{"type":"script","stack":{"callFrames":[{"url":"http://a.test/","lineNumber":11,"headers":{"X":1}}]}},"type":"Fetch"})",
       ReadResult::ok},
      {"an inline body",
       R"({"requestId":"2","request":{"method":"POST","url":"http://a.test/p","headers":{},"hasPostData":true,"postData":"a=1"}})",
       ReadResult::ok},
      {"a body left in the browser",
       R"({"requestId":"3","request":{"url":"http://a.test/","hasPostData":true}})",
       ReadResult::ok},
      {"no request at all", R"({"requestId":"4"})", ReadResult::ok},
      {"post data entries",
       R"({"requestId":"5","request":{"url":"u","postDataEntries":[{"bytes":"YQ=="}]}})",
       ReadResult::unusual},
      {"a header that is not a string", R"({"requestId":"6","request":{"headers":{"X":1}}})",
       ReadResult::unusual},
      {"headers that fold together", R"({"request":{"headers":{"X-A":"1","x-a":"2"}}})",
       ReadResult::unusual},
      {"a repeated url", R"({"request":{"url":"a","url":"b"}})", ReadResult::unusual},
      {"a url that is not a string", R"({"request":{"url":7}})", ReadResult::unusual},
      {"params that are not an object", R"([1,2])", ReadResult::unusual},
      // Found by fuzzing: a key in pieces (an escape) ran into the keys after it.
      {"an escaped key before the request",
       R"({"reque\tId":"1","loaderId":"L","request":{"url":"http://a.test/","method":"GET"}})",
       ReadResult::ok},
      // Text the browser does not usually write: each read as the general parser reads it.
      {"an escaped key that names the request",
       R"({"re\u0071uest":{"url":"http://a.test/\/x\n","headers":{"A":"\u00e9\u20ac\t"}}})",
       ReadResult::ok},
      {"raw UTF-8 and white space",
       "{ \"requestId\" : \"8\",\n\"request\":{\"url\":\"http://a.test/\xC3\xA9\"} }",
       ReadResult::ok},
      {"exponents, literals and deep nesting where nothing is read",
       R"({"t":[1e5,-0.5E-2,0,true,false,null],"deep":)" + std::string(20, '[') + "{}" +
           std::string(20, ']') + R"(,"request":{"url":"u"}})",
       ReadResult::ok},
      {"a control character in a string nobody reads",
       "{\"x\":\"a\x01"
       "b\",\"request\":{}}",
       ReadResult::malformed},
      {"a number with a leading zero", R"({"x":01,"request":{}})", ReadResult::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = head + c.params + R"(,"sessionId":"S1"})";
    cdp::network::RequestEvent event;
    ASSERT_EQ(cdp::network::read_request_event(message, event), c.expected);
    if (c.expected != ReadResult::ok) continue;
    EXPECT_EQ(event.session_id, "S1");
    EXPECT_TRUE(cdp::network::parse_request_event(message) == event);
  }
  // The head reader takes only what the whole reader takes, agrees on what it reads, and
  // copies nothing of the rest. Text as the browser writes it is taken.
  std::vector<std::string> messages;
  for (const auto& c : cases) messages.push_back(head + c.params + R"(,"sessionId":"S1"})");
  std::string many_headers = R"({"request":{"url":"u","headers":{)";
  for (int i = 0; i < 60; ++i)
    many_headers += (i ? ",\"h" : "\"h") + std::to_string(i) + R"(":"v")";
  messages.push_back(head + many_headers + R"(}}},"sessionId":"S1"})");
  std::size_t taken = 0;
  for (const auto& message : messages) {
    SCOPED_TRACE(message);
    cdp::network::RequestEvent part;
    if (cdp::network::read_request_event_head(message, part) != ReadResult::ok) {
      EXPECT_TRUE(part == cdp::network::RequestEvent{});
      continue;
    }
    ++taken;
    cdp::network::RequestEvent whole;
    ASSERT_EQ(cdp::network::read_request_event(message, whole), ReadResult::ok);
    EXPECT_EQ(part.session_id, whole.session_id);
    EXPECT_EQ(part.request_id, whole.request_id);
    EXPECT_EQ(part.url, whole.url);
    EXPECT_EQ(part.url_fragment, whole.url_fragment);
    EXPECT_EQ(part.has_post_data, whole.has_post_data);
    EXPECT_TRUE(part.method.empty() && part.headers.empty() && !part.post_data);
  }
  cdp::network::RequestEvent first;
  EXPECT_EQ(cdp::network::read_request_event_head(messages.front(), first), ReadResult::ok);
  EXPECT_EQ(first.url, "http://a.test/x?q=\xC3\xA9\"");
  EXPECT_GE(taken, 4u);
  // More header names than the head reader keeps: the whole reader reads them.
  cdp::network::RequestEvent part, whole;
  EXPECT_EQ(cdp::network::read_request_event_head(messages.back(), part), ReadResult::unusual);
  EXPECT_EQ(cdp::network::read_request_event(messages.back(), whole), ReadResult::ok);
  EXPECT_EQ(whole.headers.size(), 60u);
  // A reply id sends the whole message to the general path; broken JSON is no event.
  cdp::network::RequestEvent event;
  EXPECT_EQ(cdp::network::read_request_event(head + R"({},"id":3})", event), ReadResult::unusual);
  EXPECT_EQ(cdp::network::read_request_event(head + R"({"request":{"url":"a")", event),
            ReadResult::malformed);
  EXPECT_EQ(cdp::network::read_request_event(head + "{}} trailing", event), ReadResult::malformed);
  // A second event name makes it another event for the general path (found by fuzzing).
  EXPECT_EQ(cdp::network::read_request_event(head + R"({},"method":"Page.x"})", event),
            ReadResult::unusual);
}

}  // namespace

namespace {

TEST(PostDataReplyReader, ReadsTheBodyOrLeavesTheReplyToTheGeneralPath) {
  const struct {
    std::string reply;
    std::optional<std::string> body;
  } cases[] = {
      {R"({"id":7,"result":{"postData":"a=1\u00e9\"x"},"sessionId":"S"})", "a=1\xC3\xA9\"x"},
      {R"({"id":7,"result":{"base64Encoded":true,"postData":"QYD/Qg=="}})",
       "A\xEF\xBF\xBD\xEF\xBF\xBD"
       "B"},
      {R"({"id":7,"result":{"postData":"aGk=","base64Encoded":true}})", "hi"},
      {R"({"id":7,"result":{"x":{"postData":"no"},"postData":""}})", ""},
      {R"({"id":7,"error":{"code":-32000,"message":"No post data available"}})", std::nullopt},
      {R"({"id":7,"result":{}})", std::nullopt},
      {R"({"id":7,"result":{"postData":5}})", std::nullopt},
      {R"({"id":7,"result":{"postData":"!!","base64Encoded":true}})", std::nullopt},
      {R"({"id":7,"result":{"postData":"a","postData":"b"}})", std::nullopt},
      {R"({"id":7,"result":{"postData":"a")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cdp::network::read_post_data_reply(c.reply), c.body) << c.reply;
  }
}

}  // namespace
