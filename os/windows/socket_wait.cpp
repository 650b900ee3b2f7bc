#include "os/socket_wait.hpp"

#include <winsock2.h>

#include <algorithm>

#include "os/console.hpp"

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

// WSAPoll of `socket` until it is ready or `deadline` passes, in milliseconds rounded up so
// that a wait never ends before its deadline. A Ctrl-C arrives on a thread of its own here
// and cannot cut a wait short as a signal does on POSIX, so the wait looks at the stop
// request every slice.
WaitResult wait_for(SocketHandle socket, short events, Clock::time_point deadline) {
  constexpr long long kSliceMs = 100;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return WaitResult::timed_out;
    if (stop_pending()) return WaitResult::interrupted;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    WSAPOLLFD pfd{};
    pfd.fd = static_cast<SOCKET>(socket);
    pfd.events = events;
    const int n = ::WSAPoll(&pfd, 1, static_cast<INT>(std::min(ms, kSliceMs)));
    if (n > 0) return WaitResult::ready;
    // A failure of the wait itself (a socket closed under it): the next read or write
    // reports the error, instead of the caller waiting again at once, over and over.
    if (n < 0) return WaitResult::ready;
  }
}

}  // namespace

WaitResult wait_readable(SocketHandle socket, Clock::time_point deadline) {
  return wait_for(socket, POLLRDNORM, deadline);
}

WaitResult wait_writable(SocketHandle socket, Clock::time_point deadline) {
  return wait_for(socket, POLLWRNORM, deadline);
}

}  // namespace os
