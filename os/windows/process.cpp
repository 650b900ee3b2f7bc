#include "os/process.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include "os/windows/wide.hpp"

namespace os {

namespace win {

// One argument as CommandLineToArgvW (and the C runtime) reads it back: in double quotes
// when it is empty or holds a blank, a tab or a quote; a quote escaped with a backslash;
// backslashes doubled only where a quote follows them.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace win

namespace {

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// An inheritable handle of the null device.
HANDLE open_null() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw win::last_error("CreateFileW NUL");
  return h;
}

// An inheritable copy of our standard input, or null when there is none to give.
HANDLE inheritable_stdin() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return dup;
}

// The process handle of every child started here, kept for the life of the process: the
// status, the liveness check and the end go through it, never through the bare id, which
// the system may hand to another process once the child has ended.
std::mutex g_children_mutex;
std::map<ProcessId, HANDLE> g_children;

HANDLE child_handle(ProcessId id) {
  std::lock_guard lock(g_children_mutex);
  const auto it = g_children.find(id);
  return it == g_children.end() ? nullptr : it->second;
}

}  // namespace

std::string describe(const ExitStatus& status) {
  return "exit status " + std::to_string(static_cast<unsigned long>(status.value));
}

// The child inherits exactly the handles of its standard streams (an explicit handle list)
// and starts in our console and process group; its process handle is kept (g_children).
ProcessId spawn_process(const std::vector<std::string>& argv) {
  if (argv.empty())
    throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "spawn: no program");
  const std::wstring program = win::widen(argv[0]);
  if (!win::is_executable_image_name(program)) {
    throw std::system_error(std::make_error_code(std::errc::executable_format_error),
                            "not started: " + argv[0] +
                                " is not a program (.exe or .com); a batch file or script would "
                                "run through the command interpreter");
  }
  std::wstring line;
  // The program's name is read up to the next quote, without escapes (a Windows file name
  // holds no quote); every other argument by the full rules.
  line = L'"' + program + L'"';
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    win::append_quoted(line, win::widen(argv[i]));
  }

  Handle null_device(open_null());
  Handle input(inheritable_stdin());
  HANDLE inherited[2] = {null_device.h, input.h ? input.h : null_device.h};
  const DWORD inherited_count = input.h ? 2 : 1;

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_buf(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    throw win::last_error("InitializeProcThreadAttributeList");
  }
  struct ListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~ListCleanup() { ::DeleteProcThreadAttributeList(l); }
  } cleanup{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    throw win::last_error("UpdateProcThreadAttribute");
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inherited[1];
  si.StartupInfo.hStdOutput = null_device.h;
  si.StartupInfo.hStdError = null_device.h;
  si.lpAttributeList = list;

  PROCESS_INFORMATION pi{};
  // lpApplicationName: argv[0] itself, never a search; the command line is writable.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    throw win::last_error("CreateProcessW " + argv[0]);
  }
  ::CloseHandle(pi.hThread);
  const auto id = static_cast<ProcessId>(pi.dwProcessId);
  std::lock_guard lock(g_children_mutex);
  g_children[id] = pi.hProcess;
  return id;
}

// Nothing to collect on Windows; the kept handles hold only the ended children's status.
void reap_exited_children() {}

std::optional<ExitStatus> child_exit_status(ProcessId id) {
  HANDLE h = child_handle(id);
  if (!h) return std::nullopt;  // not ours: its end cannot be learnt by its id alone
  DWORD code = 0;
  if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0 || !::GetExitCodeProcess(h, &code)) {
    return std::nullopt;
  }
  return ExitStatus{.signaled = false, .value = static_cast<int>(code)};
}

bool process_has_ended(ProcessId id) {
  if (HANDLE h = child_handle(id)) return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  // Another process (one that a child of ours started): whether the system still knows it.
  Handle p(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!p.h) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  return ::WaitForSingleObject(p.h, 0) == WAIT_OBJECT_0;
}

// No polite request exists for a windowless process on Windows: it is ended.
void request_process_stop(ProcessId id) { kill_process(id); }

void kill_process(ProcessId id) {
  if (HANDLE h = child_handle(id)) {
    if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) ::TerminateProcess(h, 1);
    return;
  }
  Handle p(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
  if (p.h) ::TerminateProcess(p.h, 1);
}

}  // namespace os
