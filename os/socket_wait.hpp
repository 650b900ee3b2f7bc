#pragma once

// Waiting on one connected socket until it can be read or written, or a deadline passes.
// The socket is the native one of an Asio socket (its native_handle()).

#include <chrono>
#include <cstdint>

namespace os {

// The platform's socket handle: a descriptor on POSIX, a SOCKET on Windows.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

enum class WaitResult {
  ready,        // readable (or writable); an error or a hang-up counts, the next call reports it
  timed_out,    // the deadline passed first (or had passed already)
  interrupted,  // a signal arrived (or the wait itself failed): the caller goes back to its
                // loop, looks at its stop request and may wait again
};

WaitResult wait_readable(SocketHandle socket, std::chrono::steady_clock::time_point deadline);
WaitResult wait_writable(SocketHandle socket, std::chrono::steady_clock::time_point deadline);

}  // namespace os
