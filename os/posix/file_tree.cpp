#include "os/file_tree.hpp"

#include <system_error>

namespace os {
namespace fs = std::filesystem;

// weakly_canonical stops at the first part that does not exist; when that part is a dangling
// link, it is followed too.
fs::path resolve_path(const fs::path& p) {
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

bool path_is_within(const fs::path& child, const fs::path& root) {
  auto r = root.begin(), c = child.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == child.end() || *r != *c) return false;
  }
  return true;
}

EntryKind entry_kind(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return EntryKind::missing;
  if (ec) throw fs::filesystem_error("symlink_status", path, ec);
  if (fs::is_symlink(st)) return EntryKind::link;
  if (fs::is_directory(st)) return EntryKind::directory;
  return EntryKind::other;
}

// remove_all unlinks symbolic links inside the tree; it never follows them.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw fs::filesystem_error("remove_all", path, ec);
}

}  // namespace os
