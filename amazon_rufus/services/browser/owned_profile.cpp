// Deleting the owned profile of one DevTools port, once it is proven to be exactly the
// directory the launch creates.

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/file_tree.hpp"
#include "os/path_text.hpp"
#include "os/process.hpp"
#include "os/profile_lock.hpp"

namespace amazon_rufus::services {
namespace fs = std::filesystem;
using domain::ChromeCdpUnavailableError;
namespace {

// A browser running on the profile would lose its data and write some of it back: a lock
// that names a live process (on this host, or any process on another) refuses the removal.
void refuse_if_in_use(const fs::path& profile_dir) {
  const os::ProfileLock lock = os::read_profile_lock(profile_dir);
  using State = os::ProfileLock::State;
  if (lock.state != State::live && lock.state != State::foreign) return;
  ProfileInUseError::Holder holder{.pid = lock.pid,
                                   .program = lock.program,
                                   .host = lock.state == State::foreign ? lock.host : "",
                                   .lock_file = lock.file};
  const std::string pid = lock.pid ? std::to_string(*lock.pid) : "?";
  if (lock.state == State::foreign) {
    throw ProfileInUseError("mervik Rufus Chrome profile 被主机 " + lock.host + " 上的进程 " + pid +
                                " 锁定，拒绝删除；如该主机上已没有浏览器在用它，请删除 " +
                                os::path_to_utf8(lock.file) + " 后重试。",
                            std::move(holder));
  }
  const std::string program = lock.program.empty() ? "" : "（" + lock.program + "）";
  throw ProfileInUseError("mervik Rufus Chrome profile 正被进程 " + pid + program +
                              " 使用，拒绝删除；请先关闭对应调试 Chrome 后重试。",
                          std::move(holder));
}

}  // namespace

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
  refuse_if_in_use(profile_dir);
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
