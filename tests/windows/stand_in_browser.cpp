// A stand-in for chrome.exe in the Windows tests: writes the arguments it was given (as
// CommandLineToArgvW reads its command line, in UTF-8) as a JSON array to
// %MERVIK_STAND_IN_RECORD%, else to stand-in-argv.json in its --user-data-dir, then answers
// /json/version on 127.0.0.1 at its --remote-debugging-port until it is ended (at most two
// minutes, so that none is left behind). With MERVIK_STAND_IN_HANDLE set to a handle value of
// its parent's, it also writes "open" or "closed" to the record's name followed by
// ".handle": whether that handle reached it.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(wargv, wargv + count);
  std::string record = "[";
  int port = 0;
  std::wstring profile;
  for (int i = 0; i < count; ++i) {
    if (i) record += ",";
    record += json_string(narrow(wargv[i]));
    const std::wstring a = wargv[i];
    if (a.rfind(L"--remote-debugging-port=", 0) == 0) port = _wtoi(a.c_str() + 24);
    if (a.rfind(L"--user-data-dir=", 0) == 0) profile = a.substr(16);
  }
  record += "]";

  std::wstring target;
  wchar_t env[32768];
  if (DWORD n = ::GetEnvironmentVariableW(L"MERVIK_STAND_IN_RECORD", env, 32768); n && n < 32768) {
    target = env;
  } else if (!profile.empty()) {
    target = profile + L"\\stand-in-argv.json";
  }
  if (!target.empty()) {
    HANDLE f = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(f, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
      ::CloseHandle(f);
    }
  }
  if (DWORD n = ::GetEnvironmentVariableW(L"MERVIK_STAND_IN_HANDLE", env, 32768);
      n && n < 32768 && !target.empty()) {
    const auto value = static_cast<std::uintptr_t>(_wcstoui64(env, nullptr, 10));
    DWORD flags = 0;
    const bool open = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    HANDLE f = ::CreateFileW((target + L".handle").c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      ::WriteFile(f, open ? "open" : "closed", open ? 4 : 6, &written, nullptr);
      ::CloseHandle(f);
    }
  }
  if (port <= 0) return 0;

  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data)) return 3;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 8) != 0) {
    return 4;
  }
  const std::string body =
      "{\"Browser\":\"StandIn/1.0\",\"Protocol-Version\":\"1.3\","
      "\"webSocketDebuggerUrl\":\"ws://127.0.0.1:" +
      std::to_string(port) + "/devtools/browser/stand-in\"}";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    WSAPOLLFD pfd{listener, POLLRDNORM, 0};
    if (::WSAPoll(&pfd, 1, 500) <= 0) continue;
    SOCKET c = ::accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    char buf[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, n);
    }
    ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(c, SD_SEND);
    ::closesocket(c);
  }
  return 0;
}
