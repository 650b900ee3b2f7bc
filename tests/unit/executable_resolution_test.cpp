#include <gtest/gtest.h>
#include <unistd.h>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/service_fixture.hpp"

using namespace test_support;
namespace fs = std::filesystem;
using amazon_rufus::domain::ChromeCdpUnavailableError;

namespace {

const std::string kNotFound =
    "未找到 Chrome/Edge 可执行文件，请先安装 Chrome 或 Edge，或使用 --chrome-path 指定可执行文件。";

// Runs the test body inside a directory and goes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

class ResolveChromePath : public ::testing::Test {
 protected:
  TempDir tmp;
  ServiceFixture f;
  fs::path home = tmp / "home";
  fs::path d1 = tmp / "d1", d2 = tmp / "d2", d3 = tmp / "d3";

  void SetUp() override {
    for (const auto& d : {home, d1, d2, d3}) fs::create_directories(d);
    f.env->home_dir = home;
    f.env->users["alice"] = tmp / "alice";
    f.env->vars["PATH"] = d1.string() + ":" + d2.string() + ":" + d3.string();
  }
  std::string resolve(std::optional<std::string> p = std::nullopt) {
    return f.service._resolve_chrome_path(p);
  }
  std::string failure(std::optional<std::string> p = std::nullopt) {
    try {
      resolve(p);
    } catch (const ChromeCdpUnavailableError& e) {
      EXPECT_EQ(e.cause(), nullptr);
      return e.what();
    }
    return "(no failure)";
  }
};

}  // namespace

TEST_F(ResolveChromePath, ANamedPathAloneDecidesInItsNormalForm) {
  write_executable(d1 / "chrome", "");  // on the search path, never chosen below
  write_executable(home / "bin" / "chrome", "");
  write_file(tmp / "alice" / "edge", "");  // existence is enough
  const std::string t = tmp.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"~/bin/chrome", t + "/home/bin/chrome"},
      {"~", t + "/home"},
      {"~/", t + "/home"},
      {"~alice/edge", t + "/alice/edge"},
      {t + "//home/./bin/", t + "/home/bin"},
      {t + "/home/bin/../bin/chrome", t + "/home/bin/../bin/chrome"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(resolve(given), expected) << given;
}

TEST_F(ResolveChromePath, ANamedPathThatDoesNotExistFailsWithTheTextAsGiven) {
  write_executable(d1 / "chrome", "");
  for (const std::string& given :
       std::vector<std::string>{"~/nope", "~nobody-here/chrome", (tmp / "nope").string()}) {
    EXPECT_EQ(failure(given), "指定的 Chrome 路径不存在: " + given);
  }
}

TEST_F(ResolveChromePath, EachNameIsLookedUpOverTheWholeSearchPathInOrder) {
  struct Case {
    std::string name;
    std::vector<fs::path> executables, plain_files, directories;
    fs::path expected;
  };
  const Case cases[] = {
      {"chrome.exe anywhere beats chrome",
       {d1 / "chrome", d3 / "chrome.exe"},
       {},
       {},
       d3 / "chrome.exe"},
      {"any Chrome beats Edge", {d1 / "msedge.exe", d2 / "chrome"}, {}, {}, d2 / "chrome"},
      {"msedge.exe beats msedge", {d1 / "msedge", d2 / "msedge.exe"}, {}, {}, d2 / "msedge.exe"},
      {"a file without execute permission is no match",
       {d2 / "chrome"},
       {d1 / "chrome"},
       {},
       d2 / "chrome"},
      {"a directory is no match",
       {d3 / "chrome"},
       {},
       {d1 / "chrome", d2 / "chrome"},
       d3 / "chrome"},
  };
  for (const auto& c : cases) {
    for (const auto& d : {d1, d2, d3}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    for (const auto& p : c.executables) write_executable(p, "");
    for (const auto& p : c.plain_files) write_file(p, "");
    for (const auto& p : c.directories) fs::create_directories(p);
    EXPECT_EQ(resolve(), c.expected.string()) << c.name;
    EXPECT_EQ(resolve(""), c.expected.string()) << c.name << " (empty chrome_path)";
  }
}

TEST_F(ResolveChromePath, TheWorkingDirectoryNeverSuppliesTheBrowser) {
  InDirectory in(tmp.path());
  write_file(tmp / "Google/Chrome/Application/chrome.exe", "");
  f.env->vars["ProgramFiles"] = "";  // empty counts as unset, not as "here"
  EXPECT_EQ(failure(), kNotFound);
  write_executable(tmp / "chrome", "");
  f.env->vars["PATH"] = ":.:d1:" + d2.string();  // empty and relative entries
  EXPECT_EQ(failure(), kNotFound);
}

TEST_F(ResolveChromePath, InstallLocationsComeAfterTheSearchPathChromeFirst) {
  const fs::path pf = tmp / "pf", x86 = tmp / "x86", local = tmp / "local";
  const std::string chrome = "Google/Chrome/Application/chrome.exe";
  const std::string edge = "Microsoft/Edge/Application/msedge.exe";
  struct Case {
    std::string name;
    std::vector<fs::path> files;
    bool edge_on_path;
    fs::path expected;
  };
  const Case cases[] = {
      {"Edge on the search path wins", {pf / chrome}, true, d2 / "msedge"},
      {"Chrome under LOCALAPPDATA beats Edge under ProgramFiles",
       {pf / edge, local / chrome},
       false,
       local / chrome},
      {"ProgramFiles before ProgramFiles(x86)", {x86 / chrome, pf / chrome}, false, pf / chrome},
      {"Edge when there is no Chrome", {x86 / edge, local / edge}, false, x86 / edge},
  };
  f.env->vars["ProgramFiles"] = pf.string();
  f.env->vars["ProgramFiles(x86)"] = x86.string();
  f.env->vars["LOCALAPPDATA"] = local.string();
  for (const auto& c : cases) {
    for (const auto& d : {pf, x86, local, d2}) fs::remove_all(d);
    for (const auto& p : c.files) write_file(p, "");
    if (c.edge_on_path) write_executable(d2 / "msedge", "");
    EXPECT_EQ(resolve(), c.expected.string()) << c.name;
  }
}

// All six present: each removal of the winner must give exactly the next one in the order.
TEST_F(ResolveChromePath, TheSixInstallLocationsAreTriedInTheirWholeOrder) {
  const fs::path pf = tmp / "pf", x86 = tmp / "x86", local = tmp / "local";
  f.env->vars["ProgramFiles"] = pf.string();
  f.env->vars["ProgramFiles(x86)"] = x86.string();
  f.env->vars["LOCALAPPDATA"] = local.string();
  const std::string chrome = "Google/Chrome/Application/chrome.exe";
  const std::string edge = "Microsoft/Edge/Application/msedge.exe";
  const fs::path order[] = {pf / chrome, x86 / chrome, local / chrome,
                            pf / edge,   x86 / edge,   local / edge};
  for (const auto& p : order) write_file(p, "");
  for (const auto& expected : order) {
    EXPECT_EQ(resolve(), expected.string());
    fs::remove(expected);
  }
  EXPECT_EQ(failure(), kNotFound);
}

TEST_F(ResolveChromePath, LinuxCommandNamesComeOnlyAfterTheInstallLocations) {
  write_executable(d1 / "chromium", "");
  write_executable(d2 / "google-chrome", "");
  EXPECT_EQ(resolve(), (d2 / "google-chrome").string());
  write_file(tmp / "local/Microsoft/Edge/Application/msedge.exe", "");
  f.env->vars["LOCALAPPDATA"] = (tmp / "local").string();
  EXPECT_EQ(resolve(), (tmp / "local/Microsoft/Edge/Application/msedge.exe").string());
  fs::remove(d2 / "google-chrome");
  f.env->vars.erase("LOCALAPPDATA");
  EXPECT_EQ(resolve(), (d1 / "chromium").string());
}

TEST_F(ResolveChromePath, NothingFoundFailsWithTheInstallHint) {
  EXPECT_EQ(failure(), kNotFound);
  f.env->vars["PATH"] = "";
  EXPECT_EQ(failure(""), kNotFound);
}
