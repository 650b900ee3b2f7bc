// Bad values from the user for every option of every command: a usage error (exit 2) or
// the documented failure, never a crash or a hang. And a kill during the -o write leaves
// the old file or the new one, never a part.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tool_process.hpp"
#include "tests/support/fake_devtools_server.hpp"
#include "tests/support/simulated_browser.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {
using test_support::TempDir;

// Linux takes at most 128 KiB per argument, so that is the largest value a user can give.
const std::string kLargest(128 * 1024 - 1, 'a');

struct Value {
  const char* name;
  std::string text;
};
const std::vector<Value> kValues = {{"empty", ""},
                                    {"largest", kLargest},
                                    {"non-UTF-8", "\xff\xfe\x80"},
                                    {"negative", "-5"},
                                    {"huge", "99999999999999999999"},
                                    {"zero", "0"}};

struct Command {
  std::string name;
  std::vector<std::string> positionals;
  std::vector<std::string> options;
};
const std::vector<Command> kCommands = {
    {"init", {"US"}, {"--cdp-url", "--chrome-path", "--timeout", "--marketplace-url"}},
    {"state", {"US"}, {"--cdp-url", "--chrome-path", "--timeout", "--marketplace-url", "-o"}},
    {"capture",
     {"US", "B0TEST0001"},
     {"--page-url", "--cdp-url", "--chrome-path", "--timeout", "-o"}},
    {"watch",
     {"US", "B0TEST0001"},
     {"--page-url", "--cdp-url", "--chrome-path", "--timeout", "--marketplace-url", "-o",
      "--state-out"}},
    {"clear-profile", {}, {"--cdp-url"}},
};

// Page URLs must be http(s) URLs with a host.
bool is_page_url_option(const std::string& o) {
  return o == "--page-url" || o == "--marketplace-url";
}

TEST(BadInput, EveryOptionOfEveryCommand) {
  // No browser anywhere: an unused port, no browser on PATH, a fresh home.
  TempDir home;
  std::filesystem::create_directories(home / "bin");
  std::string dead;
  {
    test_support::FakeDevToolsServer gone;
    dead = gone.http_url();
  }
  const test_support::ToolEnv env{{"HOME", home.path().string()},
                                  {"PATH", (home / "bin").string()}};
  struct Case {
    std::string label;
    std::vector<std::string> args;
    bool usage;  // must be refused as a usage error
  };
  std::vector<Case> cases;
  for (const auto& c : kCommands) {
    for (const auto& v : kValues) {
      for (const auto& o : c.options) {
        std::vector<std::string> args{"amazon-rufus", c.name};
        args.insert(args.end(), c.positionals.begin(), c.positionals.end());
        args.insert(args.end(), {o, v.text});
        if (o != "--cdp-url") args.insert(args.end(), {"--cdp-url", dead});
        if (o != "--timeout" && c.name != "clear-profile")
          args.insert(args.end(), {"--timeout", "1"});
        // None of the values is a DevTools URL with its port.
        const bool usage = o == "--timeout" || o == "--cdp-url" || is_page_url_option(o) ||
                           v.text.empty() || v.text == kLargest;
        cases.push_back({c.name + " " + o + " " + v.name, args, usage});
      }
      for (std::size_t i = 0; i < c.positionals.size(); ++i) {
        std::vector<std::string> args{"amazon-rufus", c.name};
        auto pos = c.positionals;
        pos[i] = v.text;
        args.insert(args.end(), pos.begin(), pos.end());
        args.insert(args.end(), {"--cdp-url", dead, "--timeout", "1"});
        cases.push_back(
            {c.name + " positional " + std::to_string(i + 1) + " " + v.name, args, true});
      }
    }
  }
  // Independent processes: run a few at a time.
  std::vector<test_support::ToolResult> results(cases.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) {
        results[i] = test_support::run_tool(cases[i].args, 60s, env);
      }
    });
  }
  for (auto& t : workers) t.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const auto& r = results[i];
    ASSERT_TRUE(r.code.has_value()) << "hung";
    EXPECT_EQ(test_support::crash_marks(r.err), "") << r.err.substr(0, 500);
    if (cases[i].usage) {
      EXPECT_EQ(*r.code, 2) << r.err.substr(0, 500);
    } else {
      // The documented failures: browser unavailable (3), or another failure (1); only
      // clear-profile succeeds, with nothing to remove.
      const std::set<int> allowed =
          cases[i].args[1] == "clear-profile" ? std::set<int>{0} : std::set<int>{1, 3};
      EXPECT_TRUE(allowed.count(*r.code)) << *r.code << ": " << r.err.substr(0, 500);
    }
    EXPECT_EQ(r.out, "");
  }
}

TEST(BadInput, KillDuringTheOutputWriteLeavesOldOrNew) {
  // A large state, so that writing it takes long enough to be hit.
  test_support::FakeDevToolsServer browser(
      test_support::simulated_browser({.stall_on = {}, .evaluate_value = "", .cookies = 100000}));
  TempDir dir;
  const auto out = dir / "state.json";
  const std::vector<std::string> args{"amazon-rufus",
                                      "state",
                                      "US",
                                      "--cdp-url",
                                      browser.http_url(),
                                      "--marketplace-url",
                                      browser.http_url() + "/",
                                      "-o",
                                      out.string()};
  // How long one whole run takes, to spread the kills over it.
  const auto t0 = std::chrono::steady_clock::now();
  const auto full = test_support::run_tool(args, 120s);
  ASSERT_EQ(full.code, 0) << full.err;
  const auto run_time = std::chrono::steady_clock::now() - t0;
  const std::string complete = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_EQ(boost::json::parse(complete).at("cookies").as_array().size(), 100000u);

  // The old content, a temporary file beside it, and nothing else; any temporary file
  // holds cookies, so it must be owner-only. Removes what it finds and returns how many
  // bytes it held, -1 when there was none.
  const auto check_dir = [&](const char* when) {
    std::intmax_t temporary = -1;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path() == out) continue;
      EXPECT_EQ(test_support::file_mode(e.path()) & 0077, 0u) << when << ": " << e.path();
      temporary = std::max<std::intmax_t>(temporary, std::filesystem::file_size(e.path()));
      std::filesystem::remove(e.path());
    }
    return temporary;
  };
  // After a kill the file is the old one or the complete new one, never a part.
  const auto check_out = [&](const char* when) {
    const std::string now = test_support::read_file(out);
    if (now == "OLD") return true;
    EXPECT_EQ(now, complete) << "a partial file after a kill " << when;
    return false;
  };

  // Kills spread over the whole run.
  constexpr int kSpread = 16;
  int old_kept = 0, replaced = 0;
  for (int k = 0; k < kSpread; ++k) {
    { std::ofstream(out) << "OLD"; }
    test_support::ToolProcess tool(args);
    std::this_thread::sleep_for(run_time * (k + 1) / (kSpread + 1));
    tool.signal(SIGKILL);
    ASSERT_TRUE(tool.wait(30s).has_value());
    (check_out("spread over the run") ? old_kept : replaced)++;
    check_dir("spread over the run");
  }
  EXPECT_EQ(old_kept + replaced, kSpread);

  // Kills sent the moment a temporary file appears that is not removed at once (the check
  // of the output before the work creates and removes one), so that they land between the
  // write's creation of its file and the rename. Proven by what the killed run left behind:
  // a temporary file holding data, which only the write makes and which the rename or the
  // clean-up would have taken away. A loaded machine may let a run get past the rename
  // now and then, so many tries are allowed for the one needed.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  struct CloseWatch {
    int fd;
    ~CloseWatch() { ::close(fd); }
  } close_watch{watch};
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM),
            0);
  constexpr int kInsideWanted = 1, kInsideTries = 40;
  int inside = 0, tries = 0;
  for (; tries < kInsideTries && inside < kInsideWanted; ++tries) {
    { std::ofstream(out) << "OLD"; }
    alignas(inotify_event) char events[4096];
    while (::read(watch, events, sizeof events) > 0) {  // what earlier runs left
    }
    test_support::ToolProcess tool(args);
    std::set<std::string> live;  // temporary files created and not yet removed or renamed
    bool check_removed = false;  // the check's file came and went: the next one is the write's
    for (bool settled = false; !settled;) {
      // A file still there a few milliseconds after it appeared is not the check's, which
      // is removed right after its creation.
      pollfd pfd{watch, POLLIN, 0};
      if (::poll(&pfd, 1, live.empty() ? 30000 : 3) <= 0) {
        settled = true;
        continue;
      }
      const ssize_t n = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n && !settled;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0 || out.filename() == ev->name) continue;
        if (ev->mask & IN_CREATE) {
          live.insert(ev->name);
          // Kill at once: a loaded machine may otherwise let the write finish first.
          if (check_removed) settled = true;
        } else {
          live.erase(ev->name);
          if (ev->mask & IN_DELETE) check_removed = true;
        }
      }
    }
    tool.signal(SIGKILL);
    ASSERT_FALSE(live.empty()) << "no temporary file appeared: " << tool.err();
    ASSERT_TRUE(tool.wait(30s).has_value());
    const bool old = check_out("right after the temporary file appeared");
    if (check_dir("right after the temporary file appeared") > 0) {
      EXPECT_TRUE(old) << "renamed, yet the temporary file is still there";
      ++inside;
    }
  }
  EXPECT_EQ(inside, kInsideWanted)
      << "kills that landed inside the write, in " << tries << " tries";
  RecordProperty("old_kept", old_kept);
  RecordProperty("replaced", replaced);
  RecordProperty("inside_write", inside);
  RecordProperty("inside_write_tries", tries);
}

}  // namespace
