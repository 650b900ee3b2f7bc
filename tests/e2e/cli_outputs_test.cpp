// Where the storage state goes, for every kind of output target, with -o and with stdout: the
// exit code, what is on disk afterwards, and that a captured result is never lost silently.
// Each case is a small shell script, so that stdout can be closed, a pipe broken or a
// file system mounted in a mount namespace of its own, as a user's shell would do it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amazon_rufus/cli/demo_browser.hpp"
#include "tests/e2e/marketplace_suite.hpp"
#include "tests/e2e/tool_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using mervik::cli::shell_quote;

std::string read(const fs::path& p) { return test_support::read_file(p); }

mode_t kind_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// What one case left behind.
struct Outcome {
  int code = -1;
  std::string out, err;
  fs::path dir;      // $D: where the targets are
  fs::path results;  // $R: rc, out, err, listings
};

struct Case {
  std::string name;
  // Run by /bin/sh; `run ARGS...` runs mervik with the command line and ARGS, its stderr
  // and exit code kept in $R. Stdout goes where the script sends it ($R/out by default).
  std::string script;
  bool mounts = false;        // needs a mount namespace (unshare -m)
  bool dead_browser = false;  // refused before the work: no browser is needed
  int code;
  std::function<void(const Outcome&)> check;
};

class CliOutputs : public test_support::MarketplaceSuite<CliOutputs> {
 protected:
  // $BROKEN leaves fd 5 the write end of a pipe whose only reader is already closed, so that
  // the first write meets the broken pipe however fast or slow the run is.
  static std::string expand(std::string script) {
    const std::string broken = "mkfifo $D/p; exec 4<>$D/p 5>$D/p 4<&-;";
    for (auto at = script.find("$BROKEN"); at != std::string::npos; at = script.find("$BROKEN"))
      script.replace(at, 7, broken);
    return script;
  }

  static Outcome run_case(const Case& c) {
    Outcome o;
    static test_support::TempDir scratch;
    static int n = 0;
    o.dir = scratch.path() / ("case-" + std::to_string(++n));
    o.results = o.dir.string() + "-results";
    fs::create_directories(o.dir);
    fs::create_directories(o.results);
    std::optional<test_support::RefusedPort> refused;
    if (c.dead_browser) refused.emplace();
    const std::string cdp = c.dead_browser ? "http://127.0.0.1:" + std::to_string(refused->port())
                                           : chromium_->cdp_url();
    const std::vector<std::string> args = {test_support::mervik_binary(),
                                           "amazon-rufus",
                                           "state",
                                           "US",
                                           "--no-launch",
                                           "--timeout",
                                           "20",
                                           "--cdp-url",
                                           cdp,
                                           "--marketplace-url",
                                           marketplace_->sign_in_url()};
    std::string body = "D=" + shell_quote(o.dir.string()) +
                       "; R=" + shell_quote(o.results.string()) +
                       "; run() { \"$@\" 2>\"$R/err\"; echo $? >\"$R/rc\"; }; " + expand(c.script);
    std::string command = "/bin/sh -c " + shell_quote(body) + " sh";
    if (c.mounts) {
      command = "unshare -m /bin/sh -c " +
                shell_quote("mount --make-rprivate / 2>/dev/null; " + body) + " sh";
    }
    // The script's "$@" is the command line: `run "$@" -o ...`.
    for (const auto& a : args) command += " " + shell_quote(a);
    command += " >" + shell_quote((o.results / "script-out").string()) + " 2>&1";
    int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    o.out = read(o.results / "out");
    o.err = read(o.results / "err");
    std::string rc = read(o.results / "rc");
    o.code = rc.empty() ? -1 : std::stoi(rc);
    return o;
  }

  static bool holds_state(const std::string& text) {
    return text.find("\"cookies\"") != std::string::npos &&
           text.find(marketplace_->cookie_value()) != std::string::npos;
  }
};

TEST_F(CliOutputs, EveryTargetWithOutputFileAndStdout) {
  auto state_in = [](const fs::path& p) { return holds_state(read(p)); };
  auto owner_only_state = [&](const fs::path& p) {
    EXPECT_EQ(kind_of(p), S_IFREG) << p;
    EXPECT_EQ(test_support::file_mode(p), 0600u) << p;
    EXPECT_TRUE(state_in(p)) << read(p).substr(0, 200);
  };
  // A result that could not be written where asked went to stdout, and stderr says so.
  auto printed_instead = [&](const Outcome& o, const std::string& reason) {
    EXPECT_TRUE(holds_state(o.out)) << o.out.substr(0, 200);
    EXPECT_NE(o.err.find(reason), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("printed on standard output instead"), std::string::npos) << o.err;
  };
  auto one_line = [](const Outcome& o, const std::string& says) {
    EXPECT_NE(o.err.find(says), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  };
  const std::vector<Case> cases = {
      // -o FILE
      {"-o regular file",
       "printf old >$D/t.json; chmod 644 $D/t.json; run \"$@\" -o $D/t.json >$R/out", false, false,
       0,
       [&](const Outcome& o) {
         owner_only_state(o.dir / "t.json");
         EXPECT_EQ(o.out, "");
       }},
      {"-o missing file", "run \"$@\" -o $D/t.json >$R/out", false, false, 0,
       [&](const Outcome& o) { owner_only_state(o.dir / "t.json"); }},
      {"-o directory", "mkdir -p $D/t.json/sub; run \"$@\" -o $D/t.json >$R/out", false, true, 2,
       [&](const Outcome& o) {
         EXPECT_EQ(kind_of(o.dir / "t.json" / "sub"), S_IFDIR);
         one_line(o, "Is a directory");
       }},
      {"-o device /dev/null", "run \"$@\" -o /dev/null >$R/out", false, false, 0,
       [&](const Outcome& o) {
         EXPECT_EQ(kind_of("/dev/null"), S_IFCHR);
         EXPECT_EQ(o.out, "");
       }},
      {"-o full device /dev/full", "run \"$@\" -o /dev/full >$R/out", false, false, 1,
       [&](const Outcome& o) {
         EXPECT_EQ(kind_of("/dev/full"), S_IFCHR);
         printed_instead(o, "No space left on device");
       }},
      {"-o FIFO", "mkfifo $D/f; cat $D/f >$R/got & run \"$@\" -o $D/f >$R/out; wait", false, false,
       0,
       [&](const Outcome& o) {
         EXPECT_EQ(kind_of(o.dir / "f"), S_IFIFO);
         EXPECT_TRUE(state_in(o.results / "got"));
       }},
      // A link is kept; what it points to is replaced, or written into when it names one
      // of the tool's own descriptors.
      {"-o symlink", "printf old >$D/target; ln -s target $D/link; run \"$@\" -o $D/link >$R/out",
       false, false, 0,
       [&](const Outcome& o) {
         EXPECT_EQ(kind_of(o.dir / "link"), S_IFLNK);
         owner_only_state(o.dir / "target");
       }},
      // In a /dev of its own, so that a regression cannot replace the machine's /dev/stdout.
      {"-o /dev/stdout, stdout a file",
       "mkdir $D/dev && cp -a /dev/null /dev/urandom /dev/random $D/dev && "
       "ln -s /proc/self/fd/1 $D/dev/stdout && mount --bind $D/dev /dev || exit 200; "
       "run \"$@\" -o /dev/stdout >$D/out.txt; ls -l /dev/stdout >$R/link",
       true, false, 0,
       [&](const Outcome& o) {
         EXPECT_TRUE(state_in(o.dir / "out.txt")) << read(o.dir / "out.txt").substr(0, 200);
         EXPECT_EQ(read(o.results / "link").substr(0, 1), "l");
       }},
      {"-o /dev/fd/N and /proc/self/fd/N, appended files",
       "printf 'first\\n' >$D/a; printf 'first\\n' >$D/b; "
       "run \"$@\" -o /dev/fd/6 6>>$D/a; run \"$@\" -o /proc/self/fd/7 7>>$D/b",
       false, false, 0,
       [&](const Outcome& o) {
         for (const char* name : {"a", "b"}) {
           const std::string text = read(o.dir / name);
           EXPECT_EQ(text.rfind("first\n", 0), 0u) << name << ": " << text.substr(0, 200);
           EXPECT_TRUE(holds_state(text)) << name << ": " << text.substr(0, 200);
         }
       }},
      {"-o read-only file system",
       "mkdir $D/ro && mount -t tmpfs -o size=64k,ro tmpfs $D/ro || exit 200; "
       "run \"$@\" -o $D/ro/t.json >$R/out; ls -A $D/ro >$R/listing",
       true, true, 2,
       [&](const Outcome& o) {
         one_line(o, "Read-only file system");
         EXPECT_EQ(read(o.results / "listing"), "");
       }},
      {"-o full file system",
       "mkdir $D/full && mount -t tmpfs -o size=64k tmpfs $D/full || exit 200; "
       "head -c 1048576 /dev/zero >$D/full/fill 2>/dev/null; "
       "run \"$@\" -o $D/full/t.json >$R/out; ls -A $D/full >$R/listing",
       true, false, 1,
       [&](const Outcome& o) {
         printed_instead(o, "No space left on device");
         EXPECT_EQ(read(o.results / "listing"), "fill\n");  // no temporary file left
       }},
      // A link to a stream (/dev/stdout, or the /dev/fd/N of a shell's >(cmd)) is written into.
      {"-o /dev/stdout into a pipe", "run \"$@\" -o /dev/stdout | cat >$R/out", false, false, 0,
       [&](const Outcome& o) {
         EXPECT_TRUE(holds_state(o.out));
         EXPECT_EQ(kind_of("/dev/stdout"), S_IFLNK);
       }},
      {"-o with stdout closed", "run \"$@\" -o $D/t.json >&-", false, false, 0,
       [&](const Outcome& o) { owner_only_state(o.dir / "t.json"); }},
      {"-o with stdout a broken pipe", "$BROKEN trap '' PIPE; run \"$@\" -o $D/t.json >&5", false,
       false, 0, [&](const Outcome& o) { owner_only_state(o.dir / "t.json"); }},

      // stdout (the shell opens the target: no missing name, directory or link of ours)
      {"stdout regular file", "printf old >$R/out; run \"$@\" >$R/out", false, false, 0,
       [&](const Outcome& o) { EXPECT_TRUE(holds_state(o.out)); }},
      {"stdout device /dev/null", "run \"$@\" >/dev/null", false, false, 0,
       [&](const Outcome&) { EXPECT_EQ(kind_of("/dev/null"), S_IFCHR); }},
      {"stdout full device /dev/full", "run \"$@\" >/dev/full", false, false, 1,
       [&](const Outcome& o) { one_line(o, "cannot write to standard output: No space left"); }},
      {"stdout pipe", "run \"$@\" | cat >$R/out", false, false, 0,
       [&](const Outcome& o) { EXPECT_TRUE(holds_state(o.out)); }},
      {"stdout open read-only", "printf keep >$D/s; run \"$@\" 1<$D/s", false, true, 1,
       [&](const Outcome& o) {
         one_line(o, "standard output cannot take the result");
         EXPECT_EQ(read(o.dir / "s"), "keep");
       }},
      {"stdout on a full file system",
       "mkdir $D/full && mount -t tmpfs -o size=64k tmpfs $D/full || exit 200; "
       "head -c 1048576 /dev/zero >$D/full/fill 2>/dev/null; run \"$@\" >$D/full/out",
       true, false, 1,
       [&](const Outcome& o) { one_line(o, "cannot write to standard output: No space left"); }},
      {"stdout closed", "run \"$@\" >&-", false, true, 1,
       [&](const Outcome& o) { one_line(o, "standard output cannot take the result"); }},
      {"stdout broken pipe, SIGPIPE ignored", "$BROKEN trap '' PIPE; run \"$@\" >&5", false, false,
       1, [&](const Outcome& o) { one_line(o, "cannot write to standard output: Broken pipe"); }},
      // The default action ends the tool as it ends every Unix tool in a pipeline.
      {"stdout broken pipe, SIGPIPE default", "$BROKEN run \"$@\" >&5", false, false, 128 + 13,
       [&](const Outcome&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run_case(c);
    if (c.mounts && read(o.results / "rc").empty()) {
      // No mount namespace here (not root, or a container without the right).
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot mount in a namespace of its own\n";
      continue;
    }
    EXPECT_EQ(o.code, c.code) << o.err << read(o.results / "script-out");
    EXPECT_EQ(o.err.find(marketplace_->cookie_value()), std::string::npos);
    c.check(o);
  }
}

// A FIFO nobody reads blocks the write as it blocks a shell's redirection; Ctrl-C then ends
// the wait, and the result goes to stdout rather than being lost.
TEST_F(CliOutputs, CtrlCWhileAFifoWaitsForItsReaderKeepsTheResult) {
  test_support::TempDir dir;
  const fs::path fifo = dir.path() / "f";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test_support::ToolProcess tool({"amazon-rufus", "state", "US", "--cdp-url", chromium_->cdp_url(),
                                  "--marketplace-url", marketplace_->sign_in_url(), "-o",
                                  fifo.string()});
  // Only once the tool waits in the FIFO's open, however long the capture took.
  ASSERT_TRUE(test_support::eventually(
      [&] { return read("/proc/" + std::to_string(tool.pid()) + "/wchan") == "wait_for_partner"; },
      std::chrono::seconds(120)))
      << tool.err();
  tool.signal(SIGINT);
  const auto code = tool.wait(std::chrono::seconds(120));
  const std::string out = tool.out(), err = tool.err();
  EXPECT_EQ(code, 130) << err;
  EXPECT_TRUE(holds_state(out)) << out.substr(0, 200);
  EXPECT_NE(err.find("Interrupted."), std::string::npos) << err;
  EXPECT_EQ(kind_of(fifo), S_IFIFO);
}

}  // namespace
