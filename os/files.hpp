#pragma once

// Files that may hold secrets (cookies, request headers), the standard output the tool's
// results go to, and the directories of the browser profile. A file is written so that a
// reader never sees half of it and nobody but the owner can read it, and nothing that is
// not a plain file of ours (a device, a FIFO, a directory) is ever replaced.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace os {

// What a name given for an output refers to now. A symbolic link is never replaced: it
// stands for what it points to (followed to the end of its chain), and the names of the
// process's own descriptors (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) stand for
// those descriptors, written into wherever they lead.
enum class OutputTarget {
  missing,    // nothing there (or a link to nothing): a file is created
  file,       // a regular file (or a link to one): replaced
  stream,     // a character device, FIFO, socket or descriptor name: written into
  directory,  // refused
  other,      // a block device, a loop of links and anything else: refused
};

OutputTarget output_target(const std::filesystem::path& path);

// How files and directories are made private here: by mode (0600, 0700) on POSIX; by an
// access list that names the owner alone on Windows.
bool private_files_by_mode() noexcept;

// Whether an output can go to `path`, found out before any work is done: the target is not
// a directory or another kind that is refused, its directory exists and a file can be
// created in it, the name fits the file system, a stream is writable. Leaves nothing
// behind. Throws std::filesystem::filesystem_error naming `path` and the reason.
void check_output_path(const std::filesystem::path& path);

// Writes `content` to `path` by its kind: a missing name or a file is replaced atomically (a
// temporary file with owner-only access in the same directory, flushed to disk, renamed over
// it, the rename made durable; for a link, over the file it points to, the link kept); a
// stream is opened for writing, neither created nor truncated, and written into; a
// descriptor name is written into at the descriptor's offset; anything else is refused. On failure
// a replaced file is left as it was and no temporary file remains. Throws
// std::filesystem::filesystem_error.
void write_output(const std::filesystem::path& path, std::string_view content);

// Creates `path` and each missing parent with owner-only access; directories that exist keep
// their access. Throws std::filesystem::filesystem_error naming the first component that is
// not a directory (its code is std::errc::not_a_directory) or that cannot be created.
void create_private_directories(const std::filesystem::path& path);

// A closed standard input, output or error is given a descriptor of the null device, so
// that no file or socket the process opens later takes its number; a closed standard output
// gets one that refuses writes, so that a result is never written into nothing silently.
// Call first thing in main.
void guard_standard_streams();

// Whether standard output is open for writing (absent error) or why not.
std::error_code stdout_writable();

// Writes every byte of `data` to standard output, unbuffered, retrying interrupted and
// partial writes. Throws std::system_error (a reader gone away is EPIPE when SIGPIPE is
// ignored; otherwise the signal ends the process as usual).
void write_stdout(std::string_view data);

// Closes standard output, reporting a write error the system delivers only then.
std::error_code close_stdout();

}  // namespace os
