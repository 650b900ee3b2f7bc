#pragma once

// Directory trees that the service deletes: resolving their paths and removing them
// without ever following a link (a symbolic link, or a junction on Windows) out of the tree.

#include <filesystem>

namespace os {

// Absolute, every link in it followed; a trailing part that does not exist is appended as it
// is. On POSIX a dangling link at that place is followed too, so that it cannot pass for the
// directory it names.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Whether `child` is `root` or lies under it, component by component (so "/a/bc" is not
// under "/a/b"); on Windows without regard to case, as its file systems compare names.
bool path_is_within(const std::filesystem::path& child, const std::filesystem::path& root);

enum class EntryKind { missing, directory, link, other };

// What is at `path` itself, a link not followed. Throws std::filesystem::filesystem_error
// when the system cannot tell.
EntryKind entry_kind(const std::filesystem::path& path);

// Removes `path` and everything under it. A link inside the tree is removed itself and its
// target left alone; read-only files are removed too; on Windows paths longer than MAX_PATH
// are handled. Stops at the first failure, leaving the rest in place. Throws
// std::filesystem::filesystem_error naming the failure.
void remove_tree(const std::filesystem::path& path);

}  // namespace os
