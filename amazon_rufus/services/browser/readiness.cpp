// Making sure a debug browser answers on the CDP URL, launching one when asked or allowed.

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/process.hpp"

namespace amazon_rufus::services {

bool BrowserAttachService::_ensure_cdp_ready(const EnsureCdpReadyArgs& args) {
  // Every attaching operation passes here: a good moment to collect browsers that ended.
  os::reap_exited_children();
  std::optional<std::int64_t> launched;
  bool launch = args.new_chrome;
  if (!launch && args.launch_if_needed) {
    const CdpProbe probe = _probe_cdp(args.cdp_url);
    // A browser launched onto a port that another program holds cannot listen there: it
    // would run on the owned profile, unreachable, and hold up the next run.
    if (probe.held_by_another_program) {
      throw domain::ChromeCdpUnavailableError("Chrome CDP 端点不可用: " + args.cdp_url,
                                              probe.failure);
    }
    launch = !probe.available;
  }
  if (launch) launched = _start_new_chrome(args.cdp_url, args.chrome_path);
  _wait_for_cdp(args.cdp_url, args.timeout_seconds, launched);
  return launched.has_value();
}

}  // namespace amazon_rufus::services
