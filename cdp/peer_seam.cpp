// Entry points for a client that talks to a Transport::Peer instead of a browser's socket.

#include "cdp/browser.hpp"
#include "cdp/transport.hpp"

namespace cdp {

Transport::Transport(std::shared_ptr<Peer> peer) : Transport() {
  peer_ = std::move(peer);
  open_ = peer_ != nullptr;
}

std::shared_ptr<CdpBrowser> CdpBrowser::attach(std::unique_ptr<Connection> connection,
                                               Clock::time_point deadline) {
  auto browser = std::make_shared<CdpBrowser>(std::move(connection));
  browser->handshake(deadline);
  return browser;
}

}  // namespace cdp
