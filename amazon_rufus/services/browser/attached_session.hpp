#pragma once

// The opening and closing shared by the operations that attach to the browser:
// readiness, the client's entry point, start, connect, the context to work in; then the
// close of a browser that this call launched (when the operation says so) and the stop
// of the client, on every way out.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "automation/automation.hpp"

namespace amazon_rufus::services {

struct AttachRequest {
  std::string cdp_url;
  int timeout_seconds = 30;  // the caller's; readiness gets it limited to 1..10
  std::optional<std::string> chrome_path;
  bool launch_if_needed = false;
  bool new_chrome = false;
  // Whether the operation closes a browser it launched (its close rule). Such a browser is
  // not left behind on any way out: one that cannot be closed over CDP (the readiness wait
  // failed or was interrupted, the attach failed, or another browser answers at the port)
  // is ended by its process id.
  bool closes_launched_browser = false;
  OnNotice on_notice;
};

// The attach parameters that every attaching operation's options carry.
template <class Options>
AttachRequest attach_request(const Options& options, bool new_chrome = false) {
  return {.cdp_url = options.cdp_url,
          .timeout_seconds = options.timeout_seconds,
          .chrome_path = options.chrome_path,
          .launch_if_needed = options.launch_if_needed,
          .new_chrome = new_chrome,
          .on_notice = options.on_notice};
}

// The storage state of `context` as a mapping (empty when the client's answer is none).
// The local storage of `needed_page`'s origin is waited for up to `timeout_ms`; each origin
// left out is reported through `on_notice`.
boost::json::object read_storage_state(automation::BrowserContext& context,
                                       const std::shared_ptr<automation::Page>& needed_page,
                                       std::int64_t timeout_ms, const OnNotice& on_notice);

class AttachedSession {
 public:
  // Makes the endpoint ready and looks up the client's entry point. Nothing is started
  // yet; on a failure here a browser just launched keeps running, unless the operation
  // would close it: then it is ended.
  AttachedSession(BrowserAttachService& service, AttachRequest request);
  // Only a safety net: run() stops the client itself.
  ~AttachedSession();

  AttachedSession(const AttachedSession&) = delete;
  AttachedSession& operator=(const AttachedSession&) = delete;

  bool launched_by_service() const { return launched_by_service_; }

  // The end of the operation's time on the monotonic clock: `timeout_seconds` (at least 1)
  // from the moment the endpoint was ready. The client's calls that have no time-out of
  // their own end a little after it (kCallGraceSeconds), and the cleanup a little after
  // them, so that a browser that stops answering holds such a call for at most kGraceSeconds
  // past the operation's time; a navigation or a wait given its own time runs it in full.
  double deadline_at() const { return deadline_at_; }
  static constexpr double kCallGraceSeconds = 3.0;
  static constexpr double kGraceSeconds = 5.0;
  // After an interrupt the user waits for the cleanup, and a closing console window gives the
  // process only a few seconds: the cleanup's calls end this soon, whatever time is left.
  static constexpr double kStoppedCleanupSeconds = 3.0;

  // Whether a browser that this call launched is closed on the way out; off unless the
  // operation turns it on. May change while the body runs.
  void set_close_launched_browser(bool close) { close_launched_browser_ = close; }

  const std::shared_ptr<automation::Browser>& browser() const { return browser_; }
  const std::shared_ptr<automation::BrowserContext>& context() const { return context_; }

  // Starts the client, connects and takes the context, runs `body(*this)`, then cleans
  // up and hands back the body's result or its failure. Called once.
  template <class Body>
  auto run(Body&& body) -> std::invoke_result_t<Body&, AttachedSession&> {
    using Result = std::invoke_result_t<Body&, AttachedSession&>;
    attach();
    try {
      choose_context();
      if constexpr (std::is_void_v<Result>) {
        body(*this);
        finish(nullptr);
      } else {
        Result result = body(*this);
        finish(nullptr);
        return result;
      }
    } catch (...) {
      if (!finished_) finish(std::current_exception());
      throw;
    }
  }

 private:
  void attach();
  void choose_context();
  // Bounds every later client call to `seconds` past the operation's deadline, and at most
  // `cap_seconds` from now when given.
  void bound_client_calls(double seconds, std::optional<double> cap_seconds = std::nullopt);
  // Whether the browser at the endpoint is the process this call started; when it is not
  // (or cannot be told), the user is told that it stays open.
  bool is_the_launched_browser();
  // Ends the browser this call launched by its process id, when the close rule applies.
  // True when it did.
  bool end_launched_browser(std::int64_t pid);
  // Removes the profile lock that `pid`, ended, left behind.
  void remove_lock_of(std::int64_t pid);
  // A failure of the opening after this call launched `pid`: the browser is ended or left
  // running by the close rule, and the failure's cause says which.
  [[noreturn]] void fail_after_launch(std::int64_t pid, const std::exception_ptr& failure);
  // Closes a launched browser when asked to, then stops the client. A failure of the
  // close takes the place of `failure`; a failure of the stop never does.
  void finish(std::exception_ptr failure);

  BrowserAttachService& service_;
  AttachRequest request_;
  bool launched_by_service_ = false;
  std::optional<std::int64_t> launched_pid_;
  double deadline_at_ = 0;
  bool close_launched_browser_ = false;
  std::unique_ptr<automation::ClientLauncher> launcher_;
  bool started_ = false;
  bool finished_ = false;
  std::shared_ptr<automation::Browser> browser_;
  std::shared_ptr<automation::BrowserContext> context_;
};

}  // namespace amazon_rufus::services
