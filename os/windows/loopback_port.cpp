#include "os/loopback_port.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

namespace os {

int free_loopback_port() {
  WSADATA data;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &data)) {
    throw std::system_error(rc, std::system_category(), "WSAStartup");
  }
  struct Cleanup {
    ~Cleanup() { ::WSACleanup(); }
  } cleanup;
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    throw std::system_error(::WSAGetLastError(), std::system_category(), "socket");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    throw std::system_error(err, std::system_category(), "cannot find a free loopback port");
  }
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

}  // namespace os
