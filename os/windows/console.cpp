#include "os/console.hpp"

// clang-format off
#include <windows.h>  // first: the other Windows headers need it
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "os/line_buffer.hpp"
#include "os/windows/wide.hpp"

namespace os {
namespace {

// A StopRequest, with kTaken once a call took it.
constexpr int kTaken = 0x100;
std::atomic<int> g_request{0};
std::atomic<StopHook> g_hook{nullptr};
std::atomic<bool> g_installed{false};
// Set when the work has wound down, so that a closing console waits for the clean-up.
HANDLE g_done = nullptr;

StopRequest request_for(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
      return StopRequest::hangup;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return StopRequest::terminate;
    default:
      return StopRequest::interrupt;  // Ctrl-C, Ctrl-Break
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  // Handled once: a second Ctrl-C finds the default handler, which ends the process.
  if (!g_installed.exchange(false)) return FALSE;
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  const StopRequest request = request_for(event);
  request_stop(request);
  if (StopHook hook = g_hook.load()) hook();
  if (request != StopRequest::interrupt && g_done) {
    // The system ends the process when this returns: give the clean-up a few seconds.
    ::WaitForSingleObject(g_done, 4000);
  }
  return TRUE;
}

UINT g_previous_output_cp = 0;

void restore_console_cp() {
  if (g_previous_output_cp) ::SetConsoleOutputCP(g_previous_output_cp);
}

}  // namespace

void install_stop_handlers(StopHook hook) {
  g_hook.store(hook);
  if (!g_done) g_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_done) ::ResetEvent(g_done);
  if (!g_installed.exchange(true)) ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void remove_stop_handlers() {
  if (g_installed.exchange(false)) ::SetConsoleCtrlHandler(on_console_event, FALSE);
  g_hook.store(nullptr);
  if (g_done) ::SetEvent(g_done);
}

StopRequest stop_requested() noexcept {
  return static_cast<StopRequest>(g_request.load() & ~kTaken);
}

void request_stop(StopRequest request) noexcept {
  // A later request keeps the first one's kind and is there to be taken again.
  int now = g_request.load();
  int next = 0;
  do {
    next = now == 0 ? static_cast<int>(request) : now & ~kTaken;
  } while (!g_request.compare_exchange_weak(now, next));
}

bool take_stop_request() noexcept {
  int now = g_request.load();
  while (now != 0 && (now & kTaken) == 0) {
    if (g_request.compare_exchange_weak(now, now | kTaken)) return true;
  }
  return false;
}

bool stop_pending() noexcept {
  const int now = g_request.load();
  return now != 0 && (now & kTaken) == 0;
}

void give_back_stop_request() noexcept { g_request.fetch_and(~kTaken); }

void reset_stop_request() noexcept { g_request.store(0); }

// The codes a POSIX shell would show, so scripts see the same on both systems.
int stop_exit_code(StopRequest request) noexcept {
  switch (request) {
    case StopRequest::terminate:
      return 143;
    case StopRequest::hangup:
      return 129;
    default:
      return 130;
  }
}

bool stderr_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

namespace {

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(),
                     static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20)), &written,
                     nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

void write_stderr(std::string_view text) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(2));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) {
    write_all(h, text);
    return;
  }
  std::wstring_view wide;
  const std::wstring line = win::widen(text);
  wide = line;
  while (!wide.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(h, wide.data(),
                         static_cast<DWORD>(std::min<std::size_t>(wide.size(), 8192)), &written,
                         nullptr) ||
        written == 0) {
      return;
    }
    wide.remove_prefix(written);
  }
}

}  // namespace

std::streambuf& standard_error_buffer() {
  static LineBuffer buffer(write_stderr);
  return buffer;
}

// The console shows the UTF-8 we write (put back at exit); the streams pass bytes unchanged,
// so output is the same as on POSIX, "\n" and all.
void prepare_console() {
  const UINT cp = ::GetConsoleOutputCP();
  if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    g_previous_output_cp = cp;
    std::atexit(restore_console_cp);
  }
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!wide) return args;
  for (int i = 1; i < count; ++i) args.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace os
