// Closing a browser that the current operation launched.

#include "amazon_rufus/services/browser/browser_attach_service.hpp"

namespace amazon_rufus::services {

void BrowserAttachService::_close_new_chrome(const std::shared_ptr<automation::Browser>& browser) {
  std::exception_ptr interrupt;
  try {
    auto session = browser->new_browser_cdp_session();
    session->send("Browser.close");
    return;
  } catch (const automation::InterruptedError&) {
    interrupt = std::current_exception();  // the browser is still closed, then it goes on
  } catch (...) {
    // Any failure of the CDP way falls back on the client's own close.
  }
  if (browser->has_close()) browser->close();  // its failure reaches the caller
  if (interrupt) std::rethrow_exception(interrupt);
}

}  // namespace amazon_rufus::services
