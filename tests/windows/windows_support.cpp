#include "tests/windows/windows_support.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "os/path_text.hpp"
#include "os/windows/wide.hpp"
#include "tests/support/temp_dir.hpp"

namespace windows_test {

std::wstring widen(const std::string& s) { return os::win::widen(s); }

std::string narrow(const std::wstring& w) { return os::win::narrow(w); }

namespace {

std::optional<std::wstring> get(const std::wstring& name) {
  std::vector<wchar_t> buf(32768);
  ::SetLastError(0);
  const DWORD n =
      ::GetEnvironmentVariableW(name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::wstring(buf.data(), n);
}

void put(const std::wstring& name, const std::optional<std::wstring>& value) {
  ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

void drain(HANDLE h, std::string* out) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) put(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring w = widen(name);
  if (!saved_.count(w)) saved_[w] = get(w);
  put(w, value ? std::optional<std::wstring>(widen(*value)) : std::nullopt);
}

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              DWORD timeout_ms) {
  RunResult result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  ::CreatePipe(&out_r, &out_w, &sa, 0);
  ::CreatePipe(&err_r, &err_w, &sa, 0);
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const auto& a : args) {
    line += L' ';
    os::win::append_quoted(line, widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi);
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  if (!ok) {
    ADD_FAILURE() << "cannot start " << program.string() << ": " << ::GetLastError();
    ::CloseHandle(out_r);
    ::CloseHandle(err_r);
    result.exit_code = 0xFFFFFFFF;
    return result;
  }
  std::thread t1(drain, out_r, &result.out);
  std::thread t2(drain, err_r, &result.err);
  if (::WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
    ADD_FAILURE() << program.string() << " ran over its time";
    ::TerminateProcess(pi.hProcess, 99);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  ::GetExitCodeProcess(pi.hProcess, &result.exit_code);
  t1.join();
  t2.join();
  ::CloseHandle(out_r);
  ::CloseHandle(err_r);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return result;
}

std::optional<std::string> outside_cdp_url() {
  auto v = get(L"MERVIK_TEST_CDP_URL");
  if (!v || v->empty()) return std::nullopt;
  return narrow(*v);
}

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A build path as CMake names it: a Unix one (the cross build, run under Wine) is on Z:.
std::filesystem::path built_file(const char* path) {
  std::string p = path;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  return os::path_from_utf8(p).make_preferred();
}

std::vector<std::string> read_recorded_argv(const std::filesystem::path& record, int wait_seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    text = test_support::read_file(record);
    if (!text.empty() && text.back() == ']') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> out;
  boost::system::error_code ec;
  const auto v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) {
    ADD_FAILURE() << "no argument record at " << record.string() << ": " << text;
    return out;
  }
  for (const auto& a : v.as_array()) out.emplace_back(a.as_string());
  return out;
}

}  // namespace windows_test
