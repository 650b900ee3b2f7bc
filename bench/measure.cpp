// Runs a command and reports what it cost: wall time, user and system CPU time and peak
// resident set size, from wait4's resource usage of that process.
//   measure OUT_FILE -- COMMAND [ARGS...]
// The command's output passes through; one JSON line is appended to OUT_FILE. The exit
// status is the command's.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: measure OUT_FILE -- COMMAND [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("measure: fork");
    return 1;
  }
  if (child == 0) {
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "measure: cannot run %s: %s\n", argv[3], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return 1;
    }
  }
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::FILE* out = std::fopen(argv[1], "a");
  if (!out) {
    std::perror("measure: open output");
    return 1;
  }
  std::fprintf(out,
               "{\"wall_ms\":%.3f,\"user_ms\":%.3f,\"sys_ms\":%.3f,\"cpu_ms\":%.3f,"
               "\"max_rss_kb\":%ld,\"exit\":%d}\n",
               wall_ms, ms(usage.ru_utime), ms(usage.ru_stime),
               ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_maxrss, code);
  std::fclose(out);
  return code;
}
