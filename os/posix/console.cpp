#include "os/console.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "os/line_buffer.hpp"

namespace os {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

// A StopRequest, with kTaken once a call took it. Lock-free, so the handler may touch it.
constexpr int kTaken = 0x100;
std::atomic<int> g_request{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<StopHook> g_hook{nullptr};
std::array<struct sigaction, kSignals.size()> g_previous{};
bool g_installed = false;

StopRequest request_for(int signo) {
  switch (signo) {
    case SIGTERM:
      return StopRequest::terminate;
    case SIGHUP:
      return StopRequest::hangup;
    default:
      return StopRequest::interrupt;
  }
}

extern "C" void on_stop_signal(int signo) {
  // The default actions come back for every signal of ours: a second one ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s : kSignals) ::sigaction(s, &dfl, nullptr);
  request_stop(request_for(signo));
  if (StopHook hook = g_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace

void install_stop_handlers(StopHook hook) {
  g_hook.store(hook);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &action, g_installed ? nullptr : &g_previous[i]);
  }
  g_installed = true;
}

void remove_stop_handlers() {
  if (!g_installed) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  g_installed = false;
  g_hook.store(nullptr);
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

int stop_exit_code(StopRequest request) noexcept {
  switch (request) {
    case StopRequest::terminate:
      return 128 + SIGTERM;
    case StopRequest::hangup:
      return 128 + SIGHUP;
    default:
      return 128 + SIGINT;
  }
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to tell it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::streambuf& standard_error_buffer() {
  static LineBuffer buffer(write_stderr);
  return buffer;
}

void prepare_console() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace os
