#pragma once

// A transport without a socket for tests and fuzzing: its peer gets every text sent and
// hands out what is received; the connection ends when the peer has nothing more.

#include <memory>
#include <optional>
#include <string>

#include "cdp/transport.hpp"
#include "cdp/transport_error.hpp"

namespace test_support {

class Peer {
 public:
  virtual ~Peer() = default;
  virtual void sent(const std::string& text) = 0;
  virtual std::optional<std::string> next() = 0;
};

class PeerTransport final : public cdp::Transport {
 public:
  // Open from the start: connect() has nothing to do.
  explicit PeerTransport(std::shared_ptr<Peer> peer);

  void connect(const std::string& host, const std::string& port, const std::string& target,
               cdp::Clock::time_point deadline) override;
  using cdp::Transport::send;
  void send(const std::string& text, cdp::Clock::time_point deadline,
            boost::system::error_code& ec) override;
  using cdp::Transport::receive;
  std::optional<std::string_view> receive(cdp::Clock::time_point until,
                                          cdp::Clock::duration gather) override;
  bool is_open() const override { return open_; }
  boost::system::error_code error() const override { return error_; }
  const std::string& close_reason() const override { return close_reason_; }
  void close(cdp::Clock::time_point deadline) override;

 private:
  void fail(cdp::TransportError error, const std::string& reason);

  std::shared_ptr<Peer> peer_;
  std::string message_;
  bool open_ = false;
  boost::system::error_code error_;
  std::string close_reason_;
};

}  // namespace test_support
