#pragma once

// Looking at other processes through /proc, for tests that check what a browser or the
// tool left running. Every reader copes with a process that ends while it is read.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Processes other than this one whose command line contains `needle` (use a path unique
// to the test, such as its temporary directory: other tests run browsers too).
std::vector<pid_t> processes_with(const std::string& needle);

// A few fields of /proc/PID/stat.
struct ProcessStat {
  char state = '?';  // R, S, Z, ...
  pid_t ppid = 0;
  pid_t pgid = 0;
  unsigned long long start_ticks = 0;  // clock ticks after boot: tells a reused pid apart
};

// Absent when the process is gone.
std::optional<ProcessStat> process_stat(pid_t pid);

// True once `pid` has gone, or is a zombie that someone else has to reap.
bool process_gone(pid_t pid);

}  // namespace test_support
