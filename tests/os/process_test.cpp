// Process start and reaping on the real system: what the child inherits, how its end is
// learnt, and stopping it.

#include "os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generously: the child's end, as child_exit_status learns it.
std::optional<os::ExitStatus> wait_end(os::ProcessId pid, std::chrono::seconds limit = 30s) {
  std::optional<os::ExitStatus> status;
  test_support::eventually([&] { return (status = os::child_exit_status(pid)).has_value(); },
                           limit);
  return status;
}

TEST(Process, HowAChildEndedIsKeptAndDescribed) {
  struct Case {
    const char* script;
    bool signaled;
    int value;
    const char* described;
  };
  const Case cases[] = {
      {"exit 0", false, 0, "exit status 0"},
      {"exit 3", false, 3, "exit status 3"},
      {"kill -9 $$", true, 9, "signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const os::ProcessId pid = os::spawn_process({"/bin/sh", "-c", c.script});
    const auto st = wait_end(pid);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signaled, c.signaled);
    EXPECT_EQ(st->value, c.value);
    EXPECT_TRUE(os::describe(*st).starts_with(c.described)) << os::describe(*st);
    // Collected: reaping again forgets nothing, and the end stays known.
    os::reap_exited_children();
    EXPECT_TRUE(os::process_has_ended(pid));
    ASSERT_TRUE(os::child_exit_status(pid));
    EXPECT_EQ(os::child_exit_status(pid)->value, c.value);
  }
  EXPECT_FALSE(os::child_exit_status(::getpid()));  // not a child of ours
}

TEST(Process, TheChildGetsTheNullDeviceAndNoDescriptorOfOurs) {
  test_support::TempDir s;
  const int fd = ::open((s.path() / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable
  ASSERT_GE(fd, 3);
  const fs::path out = s.path() / "out";
  // Read into variables first, while the shell's own descriptors are as it got them.
  const std::string script =
      "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); "
      "if [ -e /proc/$$/fd/" +
      std::to_string(fd) +
      " ]; then i=held; else i=free; fi; "
      "printf '%s\\n' \"$o\" \"$e\" \"$i\" > '" +
      out.string() + "'";
  const os::ProcessId pid = os::spawn_process({"/bin/sh", "-c", script});
  ASSERT_TRUE(wait_end(pid));
  ::close(fd);
  EXPECT_EQ(test_support::read_file(out), "/dev/null\n/dev/null\nfree\n");
}

TEST(Process, AProgramThatCannotRunFailsTheStart) {
  test_support::TempDir s;
  std::ofstream(s.path() / "plain") << "not a program";
  for (const fs::path& p : {s.path() / "missing", s.path() / "plain", s.path()}) {
    EXPECT_THROW(os::spawn_process({p.string()}), std::system_error) << p;
  }
  EXPECT_THROW(os::spawn_process({}), std::system_error);
}

TEST(Process, AStopRequestEndsAChild) {
  const os::ProcessId pid = os::spawn_process({"/bin/sh", "-c", "exec sleep 60"});
  EXPECT_FALSE(os::process_has_ended(pid));
  os::request_process_stop(pid);
  const auto st = wait_end(pid);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  EXPECT_TRUE(os::process_has_ended(pid));

  const os::ProcessId other = os::spawn_process({"/bin/sh", "-c", "exec sleep 60"});
  os::kill_process(other);
  ASSERT_TRUE(wait_end(other));
  EXPECT_TRUE(os::process_has_ended(other));
}

}  // namespace
