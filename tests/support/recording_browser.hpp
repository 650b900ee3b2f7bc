#pragma once

// A shell script that stands in for the browser: each start writes what it was given (its
// argument vector, pid, process group, standard output/error and whether a given
// descriptor was inherited) to a file of its own, then exits.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace test_support {

struct LaunchRecord {
  int pid = 0;
  int pgid = 0;
  std::string stdout_target, stderr_target;
  bool probe_fd_inherited = false;
  std::vector<std::string> argv;  // argv[0] as the script saw it ($0), then the arguments
};

class RecordingBrowser {
 public:
  // The script is `dir`/`name`; records go to `dir`/records. `probe_fd`: a descriptor whose
  // presence in the child is recorded (-1: none).
  RecordingBrowser(const std::filesystem::path& dir, const std::string& name = "chrome",
                   int probe_fd = -1, const std::string& extra_shell = "")
      : script_(dir / name), records_(dir / "records") {
    std::filesystem::create_directories(records_);
    const std::string fd = std::to_string(probe_fd < 0 ? 9999 : probe_fd);
    write_executable(script_,
                     "#!/bin/sh\n"
                     "o=$(readlink /proc/$$/fd/1)\n"
                     "e=$(readlink /proc/$$/fd/2)\n"
                     "if [ -e /proc/$$/fd/" +
                         fd +
                         " ]; then i=yes; else i=no; fi\n"
                         "r='" +
                         records_.string() +
                         "'/launch.$$\n"
                         "{\n"
                         "  echo \"pid=$$\"\n"
                         "  echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat)\"\n"
                         "  echo \"stdout=$o\"\n"
                         "  echo \"stderr=$e\"\n"
                         "  echo \"inherited=$i\"\n"
                         "  echo \"arg=$0\"\n"
                         "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
                         "} > \"$r.tmp\"\n"
                         "mv \"$r.tmp\" \"$r\"\n" +
                         extra_shell);
  }

  std::string path() const { return script_.string(); }

  // The records written so far.
  std::vector<LaunchRecord> records() const {
    std::vector<LaunchRecord> out;
    for (const auto& entry : std::filesystem::directory_iterator(records_)) {
      if (entry.path().extension() == ".tmp") continue;
      LaunchRecord rec;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pid") rec.pid = std::stoi(value);
        if (key == "pgid") rec.pgid = std::stoi(value);
        if (key == "stdout") rec.stdout_target = value;
        if (key == "stderr") rec.stderr_target = value;
        if (key == "inherited") rec.probe_fd_inherited = value == "yes";
        if (key == "arg") rec.argv.push_back(value);
      }
      out.push_back(std::move(rec));
    }
    return out;
  }

  // Waits (generously) until `count` starts have been recorded; returns the records.
  std::vector<LaunchRecord> wait_for(std::size_t count,
                                     std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto recs = records();
    while (recs.size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      recs = records();
    }
    return recs;
  }

 private:
  std::filesystem::path script_;
  std::filesystem::path records_;
};

}  // namespace test_support
