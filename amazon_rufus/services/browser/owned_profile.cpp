// Deleting the owned profile of one DevTools port, once it is proven to be exactly the
// directory the launch creates.

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/file_tree.hpp"
#include "os/process.hpp"

namespace amazon_rufus::services {
namespace fs = std::filesystem;
using domain::ChromeCdpUnavailableError;

bool BrowserAttachService::clear_owned_profile(const ClearProfileOptions& options) {
  os::reap_exited_children();
  const int port = _resolve_cdp_port(options.cdp_url);
  const std::string expected_name = "amazon-rufus-" + std::to_string(port);
  const fs::path root =
      os::resolve_path(seams_.environment->home() / ".mervik" / "chrome-profiles");
  const fs::path profile_dir = os::resolve_path(root / expected_name);

  if (!os::path_is_within(profile_dir, root)) {
    throw ChromeCdpUnavailableError(
        "拒绝删除非 mervik Rufus Chrome profile",
        std::make_exception_ptr(std::invalid_argument("'" + profile_dir.string() +
                                                      "' is not under '" + root.string() + "'")));
  }
  if (profile_dir.filename() != expected_name) {
    throw ChromeCdpUnavailableError("拒绝删除非 Rufus 调试 Chrome profile");
  }
  const os::EntryKind kind = os::entry_kind(profile_dir);
  if (kind == os::EntryKind::missing) return false;
  if (kind != os::EntryKind::directory) {
    throw ChromeCdpUnavailableError("mervik Rufus Chrome profile 不是目录，拒绝删除。");
  }
  // Links inside the tree are removed, never followed.
  try {
    os::remove_tree(profile_dir);
  } catch (const fs::filesystem_error&) {
    throw ChromeCdpUnavailableError(
        "无法删除 mervik Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。",
        std::current_exception());
  }
  return true;
}

}  // namespace amazon_rufus::services
