#pragma once

// The browser's side of a socket-less CDP connection, played from a script of messages.
// A scripted message with a non-negative integer "id" answers the oldest command still
// unanswered (its id is rewritten), so replies line up with whatever the client sent; a
// line starting with '!' is delivered as it stands. When the script runs out the
// connection drops.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peer_transport.hpp"

namespace test_support {

class ScriptPeer : public Peer {
 public:
  explicit ScriptPeer(std::deque<std::string> script = {}) : script_(std::move(script)) {}

  void add(std::string message) { script_.push_back(std::move(message)); }

  void sent(const std::string& text) override;
  std::optional<std::string> next() override;

  // "Method" of every command sent, in order.
  const std::vector<std::string>& methods() const { return methods_; }
  // Sent text that was not a JSON object with an integer id and a method.
  bool sent_malformed() const { return malformed_; }

 private:
  std::deque<std::string> script_;
  std::deque<std::int64_t> unanswered_;
  std::vector<std::string> methods_;
  bool malformed_ = false;
};

}  // namespace test_support
