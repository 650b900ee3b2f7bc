#include "os/profile_lock.hpp"

// wide.hpp brings <windows.h>, which the Restart Manager header needs first.
#include "os/windows/wide.hpp"
// clang-format off
#include <restartmanager.h>
// clang-format on

namespace os {
namespace {

// The process that holds `file` open, by the Restart Manager; nothing when it cannot tell.
void find_holder(const std::wstring& file, ProfileLock& lock) {
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return;
  LPCWSTR files[] = {file.c_str()};
  if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    RM_PROCESS_INFO info[4] = {};
    UINT needed = 0;
    UINT count = 4;
    DWORD reasons = 0;
    const DWORD rc = ::RmGetList(session, &needed, &count, info, &reasons);
    if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && count > 0) {
      lock.pid = static_cast<ProcessId>(info[0].Process.dwProcessId);
      lock.program = win::narrow(info[0].strAppName);
    }
  }
  ::RmEndSession(session);
}

}  // namespace

ProfileLock read_profile_lock(const std::filesystem::path& profile_dir) {
  ProfileLock lock;
  lock.file = profile_dir / L"lockfile";
  // The browser holds the file open for writing and lets others only read it: asking for
  // write access tells whether someone holds it. Nothing is written.
  HANDLE h = ::CreateFileW(lock.file.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    lock.state = ProfileLock::State::stale;
    return lock;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return lock;
  // A sharing violation is a holder; anything else (access denied, a file being deleted)
  // proves no dead lock either, so it counts as held.
  lock.state = ProfileLock::State::live;
  find_holder(lock.file.native(), lock);
  if (lock.pid && lock.program.empty()) lock.program = process_program_name(*lock.pid).value_or("");
  return lock;
}

bool remove_ended_browser_lock(const std::filesystem::path&, ProcessId) {
  // The browser's "lockfile" stays, but no one holds it once the browser has ended.
  return false;
}

std::optional<std::string> process_program_name(ProcessId id) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return std::nullopt;
  std::wstring name(32768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, name.data(), &size);
  ::CloseHandle(process);
  if (!ok) return std::nullopt;
  name.resize(size);
  return win::narrow(std::filesystem::path(name).filename().native());
}

}  // namespace os
