// Making sure a debug browser answers on the CDP URL, launching one when asked or allowed.

#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/process.hpp"

namespace amazon_rufus::services {

bool BrowserAttachService::_ensure_cdp_ready(const EnsureCdpReadyArgs& args) {
  // Every attaching operation passes here: a good moment to collect browsers that ended.
  os::reap_exited_children();
  std::optional<std::int64_t> launched;
  if (args.new_chrome || (args.launch_if_needed && !_is_cdp_available(args.cdp_url))) {
    launched = _start_new_chrome(args.cdp_url, args.chrome_path);
  }
  _wait_for_cdp(args.cdp_url, args.timeout_seconds, launched);
  return launched.has_value();
}

}  // namespace amazon_rufus::services
