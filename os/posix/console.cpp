#include "os/console.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace os {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_request = 0;  // a StopRequest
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
  if (g_request == 0) g_request = static_cast<sig_atomic_t>(request_for(signo));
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

StopRequest stop_requested() noexcept { return static_cast<StopRequest>(g_request); }
void reset_stop_request() noexcept { g_request = 0; }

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

void prepare_console() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace os
