#include "os/socket_wait.hpp"

#include <poll.h>

#include <ctime>

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

// One poll of `socket` for `events`, bounded by the time left until `deadline`. ppoll takes
// the time to the nanosecond; plain poll takes milliseconds, rounded up so that a wait never
// ends before its deadline.
WaitResult wait_for(SocketHandle socket, short events, Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return WaitResult::timed_out;
  pollfd pfd{socket, events, 0};
#if defined(MERVIK_HAVE_PPOLL)
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const int n = ::ppoll(&pfd, 1, &ts, nullptr);
#else
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int n = ::poll(&pfd, 1, ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms));
#endif
  if (n > 0) return WaitResult::ready;
  // A failure of poll itself (EINTR; ENOMEM) ends this wait early, like a signal.
  return n < 0 ? WaitResult::interrupted : WaitResult::timed_out;
}

}  // namespace

WaitResult wait_readable(SocketHandle socket, Clock::time_point deadline) {
  return wait_for(socket, POLLIN, deadline);
}

WaitResult wait_writable(SocketHandle socket, Clock::time_point deadline) {
  return wait_for(socket, POLLOUT, deadline);
}

}  // namespace os
