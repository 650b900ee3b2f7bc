// Deleting the owned profile of one DevTools port, once it is proven to be exactly the
// directory the launch creates.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/process.hpp"

namespace amazon_rufus::services {
namespace fs = std::filesystem;
using domain::ChromeCdpUnavailableError;

namespace {

// Component by component, so "/a/bc" is not under "/a/b".
bool is_under(const fs::path& child, const fs::path& root) {
  auto r = root.begin(), c = child.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == child.end() || *r != *c) return false;
  }
  return true;
}

// Absolute, every symbolic link followed, a trailing part that does not exist appended as it
// is. weakly_canonical stops at the first part that does not exist; when that part is a
// dangling link, it is followed too, so the link cannot pass for the profile itself.
fs::path resolve(const fs::path& p) {
  fs::path current = fs::weakly_canonical(fs::absolute(p));
  for (int hops = 0; hops < 40; ++hops) {
    fs::path prefix;
    auto it = current.begin();
    for (; it != current.end(); ++it) {
      prefix /= *it;
      std::error_code ec;
      if (!fs::exists(fs::status(prefix, ec))) break;
    }
    std::error_code ec;
    if (it == current.end() || !fs::is_symlink(fs::symlink_status(prefix, ec))) return current;
    fs::path next = prefix.parent_path() / fs::read_symlink(prefix);
    for (++it; it != current.end(); ++it) next /= *it;
    current = fs::weakly_canonical(next);
  }
  return current;
}

}  // namespace

bool BrowserAttachService::clear_owned_profile(const ClearProfileOptions& options) {
  os::reap_exited_children();
  const int port = _resolve_cdp_port(options.cdp_url);
  const std::string expected_name = "amazon-rufus-" + std::to_string(port);
  const fs::path root = resolve(seams_.environment->home() / ".mervik" / "chrome-profiles");
  const fs::path profile_dir = resolve(root / expected_name);

  if (!is_under(profile_dir, root)) {
    throw ChromeCdpUnavailableError(
        "拒绝删除非 mervik Rufus Chrome profile",
        std::make_exception_ptr(std::invalid_argument("'" + profile_dir.string() +
                                                      "' is not under '" + root.string() + "'")));
  }
  if (profile_dir.filename() != expected_name) {
    throw ChromeCdpUnavailableError("拒绝删除非 Rufus 调试 Chrome profile");
  }
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(profile_dir, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) throw fs::filesystem_error("symlink_status", profile_dir, ec);
  if (!fs::is_directory(st)) {
    throw ChromeCdpUnavailableError("mervik Rufus Chrome profile 不是目录，拒绝删除。");
  }
  // remove_all unlinks symbolic links inside the tree; it never follows them.
  fs::remove_all(profile_dir, ec);
  if (ec) {
    throw ChromeCdpUnavailableError(
        "无法删除 mervik Rufus Chrome profile，请先关闭对应调试 Chrome 后重试。",
        std::make_exception_ptr(fs::filesystem_error("remove_all", profile_dir, ec)));
  }
  return true;
}

}  // namespace amazon_rufus::services
