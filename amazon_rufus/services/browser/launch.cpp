// Starting a debug browser on the owned profile of the endpoint's port.

#include <exception>
#include <filesystem>
#include <system_error>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/files.hpp"
#include "os/path_text.hpp"
#include "os/process.hpp"

namespace amazon_rufus::services {

std::filesystem::path BrowserAttachService::owned_profile_dir(int port) const {
  return seams_.environment->home() / ".mervik" / "chrome-profiles" /
         ("amazon-rufus-" + std::to_string(port));
}

std::int64_t BrowserAttachService::_start_new_chrome(
    const std::string& cdp_url, const std::optional<std::string>& chrome_path) {
  const std::string executable = _resolve_chrome_path(chrome_path);
  const int port = _resolve_cdp_port(cdp_url);
  const std::filesystem::path profile = owned_profile_dir(port);
  // Owner-only: the profile holds the browser's cookies. A filesystem_error reaches the caller.
  os::create_private_directories(profile);

  const std::vector<std::string> argv{
      executable,
      "--remote-debugging-port=" + std::to_string(port),
      "--user-data-dir=" + os::path_to_utf8(profile),
      "--auto-open-devtools-for-tabs",
      "--no-first-run",
      "--no-default-browser-check",
  };
  try {
    launched_process_id = os::spawn_process(argv);
    return *launched_process_id;
  } catch (const std::system_error&) {
    throw domain::ChromeCdpUnavailableError(
        "无法启动 Chrome/Edge 调试窗口，请确认本机已安装 Chrome 或 Edge，或使用 --chrome-path "
        "指定可执行文件。",
        std::current_exception());
  }
}

}  // namespace amazon_rufus::services
