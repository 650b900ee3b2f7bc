// os/ on Windows: environment and home, the tilde, command lookup, process start, output
// files.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "os/command_lookup.hpp"
#include "os/environment.hpp"
#include "os/error_text.hpp"
#include "os/files.hpp"
#include "os/path_text.hpp"
#include "os/process.hpp"
#include "os/windows/wide.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/windows/windows_support.hpp"

namespace fs = std::filesystem;
using test_support::TempDir;
using windows_test::ScopedEnv;

namespace {

TEST(WindowsEnvironment, ReadsUtf16AsUtf8AndTellsEmptyFromUnset) {
  ScopedEnv env;
  env.set("MERVIK_T_TEXT", "Grüße 漢字 ✓");
  env.set("MERVIK_T_EMPTY", "");
  env.set("MERVIK_T_UNSET", std::nullopt);
  EXPECT_EQ(os::get_env("MERVIK_T_TEXT"), "Grüße 漢字 ✓");
  EXPECT_EQ(os::get_env("mervik_t_text"), "Grüße 漢字 ✓");  // names ignore case on Windows
  EXPECT_EQ(os::get_env("MERVIK_T_EMPTY"), "");
  EXPECT_EQ(os::get_env("MERVIK_T_UNSET"), std::nullopt);
  const std::string big(5000, 'x');
  env.set("MERVIK_T_BIG", big);
  EXPECT_EQ(os::get_env("MERVIK_T_BIG"), big);
}

TEST(WindowsEnvironment, HomeIsUserProfileThenTheKnownFolder) {
  ScopedEnv env;
  env.set("USERPROFILE", "C:\\Users\\Zoë Ünal");
  EXPECT_EQ(os::path_to_utf8(os::home_directory()), "C:\\Users\\Zoë Ünal");
  env.set("USERPROFILE", "");
  const fs::path known = os::home_directory();
  EXPECT_TRUE(known.is_absolute()) << known.string();
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(os::home_directory(), known);

  // Made absolute and native before anything is built on it.
  env.set("USERPROFILE", "C:/users/fw");
  EXPECT_EQ(os::path_to_utf8(os::home_directory()), "C:\\users\\fw");
  TempDir tmp;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  env.set("USERPROFILE", "rel/home");
  const fs::path relative_home = os::home_directory();
  fs::current_path(old_cwd);
  EXPECT_EQ(relative_home, fs::path(tmp.path()) / "rel" / "home");
}

TEST(WindowsEnvironment, TildeTakesEitherSeparatorAndNoUserNames) {
  auto home = [](const std::string& user) -> std::optional<fs::path> {
    if (user.empty()) return fs::path(L"C:\\Users\\Zoë");
    return std::nullopt;
  };
  EXPECT_EQ(os::expand_tilde("~", home), "C:\\Users\\Zoë");
  EXPECT_EQ(os::expand_tilde("~\\bin\\chrome.exe", home), "C:\\Users\\Zoë\\bin\\chrome.exe");
  EXPECT_EQ(os::expand_tilde("~/bin/chrome.exe", home), "C:\\Users\\Zoë/bin/chrome.exe");
  EXPECT_EQ(os::expand_tilde("~ada\\chrome.exe", home), "~ada\\chrome.exe");
  EXPECT_EQ(os::expand_tilde("C:\\~x", home), "C:\\~x");
  EXPECT_EQ(os::user_home_directory("ada"), std::nullopt);
}

TEST(WindowsCommandLookup, PathWithSemicolonsQuotesAndPathext) {
  TempDir tmp;
  const fs::path a = tmp / "first dir", b = tmp / "sec;ond", cwd = tmp / "cwd";
  for (const auto& d : {a, b, cwd}) fs::create_directories(d);
  test_support::write_file(a / "msedge.exe", "MZ");
  test_support::write_file(a / "chrome.bat", "@echo off");  // never taken: cmd.exe would run it
  test_support::write_file(a / "chrome", "");               // no extension: not a program
  test_support::write_file(b / "Chrome.EXE", "MZ");
  test_support::write_file(cwd / "chrome.exe", "MZ");
  fs::create_directories(a / "msedge.com");  // a directory is not a program
  const std::string path = os::path_to_utf8(a) + ";;relative\\dir;\"" + os::path_to_utf8(b) + "\"";
  const auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "PATH") return path;
    if (name == "PATHEXT") return std::string(".COM;.EXE;.BAT;.CMD");
    return std::nullopt;
  };
  const os::CommandSearch search = os::command_search(env);
  ASSERT_EQ(search.dirs.size(), 2u);
  EXPECT_EQ(search.extensions, (std::vector<std::string>{".COM", ".EXE"}));

  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd);  // the current directory is never searched
  EXPECT_EQ(os::find_command(search, "chrome.exe"), b / "chrome.exe");
  EXPECT_EQ(os::find_command(search, "chrome"), b / "chrome.EXE");
  EXPECT_EQ(os::find_command(search, "msedge"), a / "msedge.EXE");  // the name and PATHEXT
  EXPECT_EQ(os::find_command(search, "chrome.bat"), std::nullopt);

  // A name that ends in .exe is found whatever PATHEXT lists; other names need PATHEXT.
  for (const char* pathext : {".BAT", ".CMD;.JS", ".exe"}) {
    SCOPED_TRACE(pathext);
    const os::CommandSearch narrow = os::command_search([&](const std::string& name) {
      return name == "PATHEXT" ? std::optional<std::string>(pathext) : env(name);
    });
    EXPECT_EQ(os::find_command(narrow, "chrome.exe"), b / "chrome.exe");
    EXPECT_EQ(os::find_command(narrow, "msedge.exe"), a / "msedge.exe");
    EXPECT_EQ(os::find_command(narrow, "chrome.bat"), std::nullopt);
  }
  fs::current_path(old_cwd);
}

TEST(WindowsProcess, OnlyAnExecutableImageIsStartedNeverABatchFile) {
  const std::pair<const wchar_t*, bool> names[] = {
      {L"C:\\Program Files\\Google\\chrome.exe", true},
      {L"C:\\x\\CHROME.EXE", true},
      {L"C:/x/edge.Com", true},
      {L"chrome.exe. . ", true},  // Windows drops the trailing dots and blanks
      {L"C:\\x\\chrome.bat", false},
      {L"C:\\x\\chrome.CMD", false},
      {L"C:\\x\\chrome.bat.", false},
      {L"C:\\x\\chrome.bat ", false},
      {L"C:\\x\\chrome.exe:evil.bat", false},  // an alternate data stream
      {L"C:\\x\\chrome.exe::$DATA", false},
      {L"C:\\x\\chrome", false},
      {L"C:\\x\\chrome.ps1", false},
      {L"C:\\x.exe\\chrome.vbs", false},
      {L".exe", false},
  };
  for (const auto& [name, image] : names) {
    EXPECT_EQ(os::win::is_executable_image_name(name), image) << windows_test::narrow(name);
  }

  // A batch file is refused before anything runs: cmd.exe would read its arguments as
  // commands ("&" in a profile path).
  TempDir tmp;
  const fs::path marker = tmp / "ran";
  const fs::path batch = tmp / "chrome.bat";
  test_support::write_file(batch, "@echo ran > \"" + os::path_to_utf8(marker) + "\"\r\n");
  try {
    os::spawn_process({os::path_to_utf8(batch), "--user-data-dir=C:\\users\\y&copy"});
    ADD_FAILURE() << "a batch file was started";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("is not a program (.exe or .com)"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(marker));  // refused before any process was made
}

TEST(WindowsCommandLookup, NormalPathText) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Program Files\\\\Google\\.\\chrome.exe\\", "C:\\Program Files\\Google\\chrome.exe"},
      {"C:/a//b/./c/", "C:\\a\\b\\c"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:x\\.\\y", "C:x\\y"},
      {"\\\\server\\share\\x\\\\y\\", "\\\\server\\share\\x\\y"},
      {"\\\\?\\C:\\long\\.\\path", "\\\\?\\C:\\long\\path"},
      {"\\a\\..\\b", "\\a\\..\\b"},
      {".\\", "."},
      {"rel/./x", "rel\\x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(os::normal_path_text(in), out) << in;
}

TEST(WindowsProcess, ArgumentsArriveByteForByte) {
  TempDir tmp;
  ScopedEnv env;
  const fs::path record = tmp / "argv.json";
  env.set("MERVIK_STAND_IN_RECORD", os::path_to_utf8(record));
  // The stand-in under a name with a blank and letters beyond ASCII.
  const fs::path exe = tmp / os::path_from_utf8("Stand In Ünï 漢") / "chrome.exe";
  fs::create_directories(exe.parent_path());
  fs::copy_file(windows_test::built_file(MERVIK_STAND_IN), exe);
  const std::vector<std::string> argv{os::path_to_utf8(exe),
                                      "--user-data-dir=C:\\Users\\Zoë Ünal\\.mervik\\x",
                                      "with \"quotes\" inside",
                                      "trailing backslash\\",
                                      "back\\\\slashes\\\\\" and a quote",
                                      "",
                                      "漢字\ttab",
                                      "plain"};
  // An inheritable handle of ours: the child must not get it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE ours = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(ours, nullptr);
  env.set("MERVIK_STAND_IN_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(ours)));
  const os::ProcessId pid = os::spawn_process(argv);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(windows_test::read_recorded_argv(record), argv);
  fs::path handle_record = record;
  handle_record += ".handle";
  for (int i = 0; i < 100 && test_support::read_file(handle_record).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(test_support::read_file(handle_record), "closed");
  ::CloseHandle(ours);
  for (int i = 0; i < 100 && !os::process_has_ended(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(os::process_has_ended(pid));
}

TEST(WindowsProcess, AProgramThatCannotStartIsASystemError) {
  TempDir tmp;
  test_support::write_file(tmp / "not-a-program.exe", "plain text");
  EXPECT_THROW(os::spawn_process({os::path_to_utf8(tmp / "not-a-program.exe")}), std::system_error);
  EXPECT_THROW(os::spawn_process({os::path_to_utf8(tmp / "missing.exe")}), std::system_error);
}

// The file's DACL: protected (nothing inherited), one entry, the current user's.
void expect_owner_only(const fs::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << p.string();
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD size = sizeof buf;
  ::GetTokenInformation(token, TokenUser, buf, size, &size);
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &ace->SidStart));
  ::LocalFree(sd);
}

TEST(WindowsFiles, OutputReplacesAtomicallyWithOwnerOnlyAccess) {
  TempDir tmp;
  const fs::path out = tmp / os::path_from_utf8("état 1.json");
  test_support::write_file(out, "old");
  os::check_output_path(out);
  os::write_output(out, "{\"new\":true}\n");
  EXPECT_EQ(test_support::read_file(out), "{\"new\":true}\n");
  // Wine keeps no access lists of its own: it shows one made from the Unix mode.
  if (!windows_test::running_under_wine()) expect_owner_only(out);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left

  EXPECT_THROW(os::write_output(tmp.path(), "x"), fs::filesystem_error);
  EXPECT_THROW(os::check_output_path(tmp / "no such dir" / "x.json"), fs::filesystem_error);
  os::write_output("NUL", "into the null device");  // a stream: written into, not replaced

  const fs::path profile = tmp / "home" / ".mervik" / "chrome-profiles" / "amazon-rufus-9222";
  os::create_private_directories(profile);
  EXPECT_TRUE(fs::is_directory(profile));
  if (!windows_test::running_under_wine()) expect_owner_only(profile);
  test_support::write_file(tmp / "file", "x");
  try {
    os::create_private_directories(tmp / "file" / "sub");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
}

TEST(WindowsFiles, WhatTheReplaceWouldRefuseIsRefusedByTheCheckFirst) {
  // The decisions themselves: Wine shows neither device names with extensions nor read-only
  // replacement as Windows does.
  const DWORD ro = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  const struct {
    const wchar_t* path;
    DWORD attributes;
    DWORD refusal;
  } rows[] = {
      {L"C:\\out\\seed.json", INVALID_FILE_ATTRIBUTES, 0},
      {L"C:\\out\\seed.json", FILE_ATTRIBUTE_ARCHIVE, 0},
      {L"C:\\out\\seed.json", ro, ERROR_ACCESS_DENIED},
      {L"C:\\out\\link.json", ro | FILE_ATTRIBUTE_REPARSE_POINT, 0},  // the link is replaced
      {L"NUL", INVALID_FILE_ATTRIBUTES, 0},                           // the device itself
      {L"C:\\out\\con", INVALID_FILE_ATTRIBUTES, 0},
      {L"C:\\out\\nul.json", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\NUL.tar.gz", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\com1.txt", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\LPT\u00B9.json", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\aux .json", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\conout$.json", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\nul:x", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\seed.json:hidden", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\seed.json::$DATA", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {L"C:\\out\\console.json", INVALID_FILE_ATTRIBUTES, 0},
      {L"C:\\out\\com10.json", INVALID_FILE_ATTRIBUTES, 0},
      {L"C:\\out\\nullable.json", INVALID_FILE_ATTRIBUTES, 0},
      {L"C:\\nul.d\\seed.json", INVALID_FILE_ATTRIBUTES, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(os::win::output_name_refusal(r.path, r.attributes), r.refusal)
        << windows_test::narrow(r.path);
  }

  // Through the check and the write: refused before anything is made, nothing written.
  TempDir tmp;
  const fs::path read_only = tmp / "ro.json";
  test_support::write_file(read_only, "kept");
  ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
  for (const fs::path& p : {read_only, tmp / "nul.json", tmp / "x.json:stream"}) {
    SCOPED_TRACE(p.string());
    EXPECT_THROW(os::check_output_path(p), fs::filesystem_error);
    EXPECT_THROW(os::write_output(p, "{}"), fs::filesystem_error);
  }
  ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(test_support::read_file(read_only), "kept");
}

TEST(WindowsFiles, PathsReachTheFileApiInTheirLongForm) {
  const std::pair<const wchar_t*, const wchar_t*> rows[] = {
      {L"C:\\a\\b.json", L"\\\\?\\C:\\a\\b.json"},
      {L"C:/a//b/./c.json", L"\\\\?\\C:\\a\\b\\c.json"},
      {L"C:\\a\\x\\..\\b.json", L"\\\\?\\C:\\a\\b.json"},
      {L"\\\\server\\share\\x.json", L"\\\\?\\UNC\\server\\share\\x.json"},
      {L"\\\\?\\C:\\already\\long", L"\\\\?\\C:\\already\\long"},
      {L"NUL", L"NUL"},  // a device keeps its own name
      {L"\\\\.\\pipe\\mervik", L"\\\\.\\pipe\\mervik"},
  };
  for (const auto& [in, out] : rows)
    EXPECT_EQ(os::win::api_path(in), out) << windows_test::narrow(in);

  // A target past MAX_PATH is checked and written like any other.
  TempDir tmp;
  fs::path deep = tmp.path();
  for (int i = 0; i < 10; ++i) deep /= std::wstring(30, static_cast<wchar_t>(L'a' + i));
  os::create_private_directories(deep);
  const fs::path out = deep / "seed.json";
  ASSERT_GT(out.native().size(), 300u);
  os::check_output_path(out);
  os::write_output(out, "{}\n");
  EXPECT_EQ(os::output_target(out), os::OutputTarget::file);
}

TEST(WindowsFileTree, OnlyNameSurrogateReparsePointsAreLinks) {
  const DWORD dir = FILE_ATTRIBUTE_DIRECTORY, rp = FILE_ATTRIBUTE_REPARSE_POINT;
  const struct {
    DWORD attributes, tag;
    bool link;
  } rows[] = {
      {dir, 0, false},
      {dir | rp, IO_REPARSE_TAG_MOUNT_POINT, true},  // junctions and mount points
      {rp, IO_REPARSE_TAG_SYMLINK, true},
      {dir | rp, IO_REPARSE_TAG_SYMLINK, true},
      {rp, 0xA000001D, true},         // a WSL symbolic link
      {dir | rp, 0x9000001A, false},  // a cloud-files placeholder
      {rp, 0x9000101A, false},
      {rp, IO_REPARSE_TAG_DEDUP, false},  // a deduplicated file
      {rp, 0, true},                      // no tag known: taken for a link
  };
  for (const auto& r : rows) {
    EXPECT_EQ(os::win::is_link(r.attributes, r.tag), r.link) << std::hex << r.tag;
  }
}

TEST(WindowsErrors, ReasonsAreTheSharedTableOrTheSystemsOwnText) {
  const std::pair<DWORD, std::errc> mapped[] = {
      {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_ACCESS_DENIED, std::errc::permission_denied},
      {ERROR_DISK_FULL, std::errc::no_space_on_device},
      {ERROR_FILENAME_EXCED_RANGE, std::errc::filename_too_long},
      {ERROR_DIRECTORY, std::errc::not_a_directory},
      {ERROR_WRITE_PROTECT, std::errc::read_only_file_system},
  };
  for (const auto& [code, want] : mapped) {
    const std::error_code got =
        os::portable_error(std::error_code(static_cast<int>(code), std::system_category()));
    EXPECT_EQ(got.category(), std::generic_category()) << code;
    EXPECT_EQ(got, std::make_error_code(want)) << code;
  }
  // No counterpart: the system's text, whole UTF-16 turned into UTF-8, no line break.
  const std::error_code sharing(ERROR_SHARING_VIOLATION, std::system_category());
  EXPECT_EQ(os::portable_error(sharing), sharing);
  const std::string text = os::error_text(sharing);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_EQ(os::win::narrow(os::win::widen(text)), text);  // valid UTF-8
}

TEST(WindowsConsole, TheToolsExecutableCarriesItsManifest) {
  // longPathAware and the UTF-8 code page take effect only from the embedded manifest.
  HMODULE exe = ::LoadLibraryExW(windows_test::built_file(MERVIK_EXE).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << ::GetLastError();
  HRSRC found = ::FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const auto* data = static_cast<const char*>(::LockResource(::LoadResource(exe, found)));
  const std::string manifest(data, ::SizeofResource(exe, found));
  ::FreeLibrary(exe);
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos) << manifest;
}

}  // namespace
