#pragma once

// Starting a child process from an argument vector, and collecting the ones that ended.

#include <sys/types.h>

#include <string>
#include <vector>

namespace amazon_rufus::services {

// Starts argv[0] (a path; no shell, no search path) with `argv`. Standard input, working
// directory and environment are the caller's; standard output and error go to /dev/null;
// descriptors above 2 are not inherited; the child stays in the caller's process group.
// Returns once the program has been executed, without waiting for it. Throws
// std::system_error when the system cannot start it, exec failures included.
pid_t spawn_process(const std::vector<std::string>& argv);

// Collects, without blocking, the exit status of every child that spawn_process started and
// that has ended since, so that none stays a zombie of a long-running host. Children the
// host reaped itself are forgotten. The host's signal handling is not touched.
void reap_exited_children();

}  // namespace amazon_rufus::services
