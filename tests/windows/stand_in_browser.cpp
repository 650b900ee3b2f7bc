// A stand-in for chrome.exe in the Windows tests: writes the arguments it was given (as
// CommandLineToArgvW reads its command line, in UTF-8) as a JSON array to
// %MERVIK_STAND_IN_RECORD%, else to stand-in-argv.json in its --user-data-dir, then answers
// /json/version on 127.0.0.1 at its --remote-debugging-port until it is ended (at most two
// minutes, so that none is left behind). With MERVIK_STAND_IN_HANDLE set to a handle value of
// its parent's, it also writes "open" or "closed" to the record's name followed by
// ".handle": whether that handle reached it. With MERVIK_STAND_IN_EXIT set to a number, it
// exits with that status once the record is written, as a browser that gives up at once.
//
// With MERVIK_STAND_IN_CDP set it also takes the DevTools WebSocket and plays a browser whose
// pages never finish loading: one tab, new tabs on Target.createTarget, every command
// answered with {} except Page.navigate (never answered), SystemInfo.getProcessInfo (its own
// process id) and Browser.close (answered, then it exits). It writes the record's name
// followed by ".loading" when a navigation starts, and by ".closed" before it exits.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
// clang-format on

#include <cctype>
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

void write_marker(const std::wstring& name) {
  if (name.empty()) return;
  HANDLE f = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
}

bool send_all(SOCKET s, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const int n = ::send(s, data.data() + at, static_cast<int>(data.size() - at), 0);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_exact(SOCKET s, std::string& buf, std::size_t want) {
  char chunk[4096];
  while (buf.size() < want) {
    const int n = ::recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, n);
  }
  return true;
}

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned v =
        (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < size ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[v & 63] : '=';
  }
  return out;
}

std::string websocket_accept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20] = {};
  BCRYPT_ALG_HANDLE sha1 = nullptr;
  if (::BCryptOpenAlgorithmProvider(&sha1, BCRYPT_SHA1_ALGORITHM, nullptr, 0) == 0) {
    ::BCryptHash(sha1, nullptr, 0, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                 static_cast<ULONG>(text.size()), digest, sizeof digest);
    ::BCryptCloseAlgorithmProvider(sha1, 0);
  }
  return base64(digest, sizeof digest);
}

std::string header_value(const std::string& request, const std::string& name) {
  std::string lower = request;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  auto begin = at + name.size() + 3;
  while (begin < request.size() && request[begin] == ' ') ++begin;
  return request.substr(begin, request.find("\r\n", begin) - begin);
}

// The text after "key": in a flat JSON message: a string's content, or a number's digits.
std::string field(const std::string& msg, const std::string& key) {
  const auto at = msg.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  auto begin = at + key.size() + 3;
  if (begin < msg.size() && msg[begin] == '"')
    return msg.substr(begin + 1, msg.find('"', begin + 1) - begin - 1);
  auto end = begin;
  while (end < msg.size() && std::isdigit(static_cast<unsigned char>(msg[end]))) ++end;
  return msg.substr(begin, end - begin);
}

bool send_text(SOCKET s, const std::string& text) {
  std::string frame(1, static_cast<char>(0x81));
  if (text.size() < 126) {
    frame += static_cast<char>(text.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(text.size() >> 8);
    frame += static_cast<char>(text.size() & 0xFF);
  }
  return send_all(s, frame + text);
}

// One WebSocket connection of the client, until it ends (or Browser.close ends the process).
void serve_cdp(SOCKET s, std::string in, const std::wstring& record) {
  int tabs = 0;
  auto attached = [&](int n, bool waiting) {
    const std::string t = std::to_string(n);
    return send_text(s, "{\"method\":\"Target.attachedToTarget\",\"params\":{\"sessionId\":\"S" +
                            t + "\",\"targetInfo\":{\"targetId\":\"T" + t +
                            "\",\"type\":\"page\",\"url\":\"about:blank\",\"attached\":true},"
                            "\"waitingForDebugger\":" +
                            (waiting ? "true" : "false") + "}}");
  };
  for (;;) {
    if (!recv_exact(s, in, 2)) return;
    const auto b0 = static_cast<unsigned char>(in[0]);
    std::size_t len = static_cast<unsigned char>(in[1]) & 0x7F, head = 2;
    if (len == 126) {
      if (!recv_exact(s, in, 4)) return;
      len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
      head = 4;
    } else if (len == 127) {
      if (!recv_exact(s, in, 10)) return;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
      head = 10;
    }
    if (!recv_exact(s, in, head + 4 + len)) return;
    std::string msg = in.substr(head + 4, len);
    for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(msg[i] ^ in[head + i % 4]);
    in.erase(0, head + 4 + len);
    if ((b0 & 0x0F) == 0x8) return;  // close
    if ((b0 & 0x0F) != 0x1) continue;
    const std::string id = field(msg, "id"), method = field(msg, "method");
    const std::string session = field(msg, "sessionId");
    std::string result = "{}";
    if (method == "Page.navigate") {  // loading, for ever
      write_marker(record.empty() ? record : record + L".loading");
      continue;
    }
    if (method == "Target.setAutoAttach" && session.empty()) {
      attached(tabs = 1, false);
    } else if (method == "Target.createTarget") {
      attached(++tabs, true);
      result = "{\"targetId\":\"T" + std::to_string(tabs) + "\"}";
    } else if (method == "Target.attachToBrowserTarget") {
      result = "{\"sessionId\":\"B\"}";
    } else if (method == "SystemInfo.getProcessInfo") {
      result = "{\"processInfo\":[{\"type\":\"browser\",\"id\":" +
               std::to_string(::GetCurrentProcessId()) + ",\"cpuTime\":0}]}";
    }
    std::string reply = "{\"id\":" + id + ",\"result\":" + result;
    if (!session.empty()) reply += ",\"sessionId\":\"" + session + "\"";
    send_text(s, reply + "}");
    if (method == "Browser.close") {
      write_marker(record.empty() ? record : record + L".closed");
      ::shutdown(s, SD_SEND);
      ::closesocket(s);
      ::ExitProcess(0);
    }
  }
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
  if (DWORD n = ::GetEnvironmentVariableW(L"MERVIK_STAND_IN_EXIT", env, 32768); n && n < 32768) {
    return _wtoi(env);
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
  const bool cdp = ::GetEnvironmentVariableW(L"MERVIK_STAND_IN_CDP", env, 32768) > 0;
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
    if (cdp && !header_value(request, "sec-websocket-key").empty()) {
      const auto body_at = request.find("\r\n\r\n");
      send_all(c,
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                   websocket_accept(header_value(request, "sec-websocket-key")) + "\r\n\r\n");
      serve_cdp(c, request.substr(body_at + 4), target);
      ::closesocket(c);
      continue;
    }
    ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(c, SD_SEND);
    ::closesocket(c);
  }
  return 0;
}
