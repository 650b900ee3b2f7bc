#pragma once

// The browser attach service: makes a debug Chrome/Edge reachable over CDP, opens the
// marketplace for a manual sign-in, tells when the user has signed in, and captures the
// first Rufus streaming request of a product page together with the storage state.
//
// The service talks to the browser only through the automation interface; which client
// serves it is decided at run time (automation::register_client_factory).

#include <boost/json/object.hpp>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/domain/models/seed_request_record.hpp"
#include "amazon_rufus/services/browser/platform.hpp"
#include "automation/automation.hpp"

namespace amazon_rufus::services {

using domain::SeedRequestRecord;

inline constexpr const char* kDefaultCdpUrl = "http://127.0.0.1:9222";

// Something the user should know about a result that is no failure. The service never
// prints: the caller tells the user, in its own words.
struct Notice {
  enum class Kind {
    // `subject` is an origin whose local storage is not in the storage state: its tab did
    // not answer in time, and the operation did not need it.
    origin_left_out,
    // `subject` is the WebSocket URL that the endpoint's /json/version answer named on
    // another host or port; the client connected to the endpoint's own host and port
    // instead. Worth telling only to a user who asked for details.
    websocket_elsewhere,
    // `subject` is the process id of the browser this call launched, ended because another
    // browser already held the port (the one that answers there is left open).
    launched_browser_ended,
    // `subject` is the process id of the browser this call launched and would close; the
    // browser at the endpoint did not tell whether it is that one, so neither is closed.
    launched_browser_left_open,
    // `subject` is the URL (without its query) of the captured request: it had a body, by
    // its method or headers, that the browser did not hand over (a streamed body), so the
    // record carries "{}".
    body_not_handed_over,
  };
  Kind kind = Kind::origin_left_out;
  std::string subject;
};
// Empty: notices are dropped.
using OnNotice = std::function<void(const Notice&)>;

struct OpenMarketplaceOptions {
  std::string marketplace_url;  // required
  std::string cdp_url;          // required
  int timeout_seconds = 30;
  std::optional<std::string> chrome_path;
  bool launch_if_needed = true;
  OnNotice on_notice;
};

struct CaptureStorageStateOptions {
  std::string marketplace_url;  // required
  std::string cdp_url;          // required
  int timeout_seconds = 30;
  std::optional<std::string> chrome_path;
  bool launch_if_needed = false;
  OnNotice on_notice;
};

// Called once with the page the capture opened and the record; a true result keeps a
// browser that the call launched open.
using OnCaptured = std::function<std::optional<bool>(const std::shared_ptr<automation::Page>&,
                                                     const SeedRequestRecord&)>;

struct CaptureSeedRequestOptions {
  std::string asin;          // required
  std::string country;       // required
  std::string page_url;      // required
  std::string cdp_url;       // required
  int timeout_seconds = 30;  // required by callers; the value here only avoids garbage
  bool new_chrome = false;
  bool keep_chrome_open = false;
  std::optional<std::string> chrome_path;
  bool launch_if_needed = false;
  OnCaptured on_captured;
  OnNotice on_notice;
};

// Where a watch stands, reported once per pass.
struct WatchProgress {
  double elapsed_seconds = 0;
  int budget_seconds = 0;
  bool login_detected = false;
  bool product_page_open = false;
};
using OnWatchProgress = std::function<void(const WatchProgress&)>;

struct WatchOptions {
  std::string asin;             // required
  std::string country;          // required
  std::string marketplace_url;  // required
  std::string page_url;         // required
  std::string cdp_url;          // required
  int timeout_seconds = 300;    // required by callers
  std::optional<std::string> chrome_path;
  bool launch_if_needed = true;
  bool close_browser = false;
  OnWatchProgress on_progress;  // absent: no reports
  OnNotice on_notice;
};

struct WatchResult {
  boost::json::object storage_state;
  SeedRequestRecord seed_request;
  bool login_detected = false;

  // {"storage_state", "seed_request", "login_detected"} in that order.
  boost::json::object to_json() const;
};

struct ClearProfileOptions {
  std::string cdp_url = kDefaultCdpUrl;
};

// clear_owned_profile found the profile locked by a browser that runs (or may run, on
// another host) and removed nothing.
class ProfileInUseError : public domain::ChromeCdpUnavailableError {
 public:
  struct Holder {
    std::optional<std::int64_t> pid;  // absent when the lock does not name it
    std::string program;              // its program name, when the system tells
    std::string host;                 // set when the lock names another host
    std::filesystem::path lock_file;
  };
  ProfileInUseError(const std::string& message, Holder holder)
      : domain::ChromeCdpUnavailableError(message), holder_(std::move(holder)) {}
  const Holder& holder() const noexcept { return holder_; }

 private:
  Holder holder_;
};

struct EnsureCdpReadyArgs {
  std::string cdp_url;
  int timeout_seconds;
  std::optional<std::string> chrome_path;
  bool launch_if_needed;
  bool new_chrome;
};

// Everything outside the service that tests replace.
struct ServiceSeams {
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<Environment> environment = system_environment();
  // The automation entry point; empty means the registered one.
  automation::ClientFactory client_factory;
};

// The cause of the endpoint-unavailable failure when the browser that this call launched
// ended before its endpoint answered; the probe's last failure, if any, is nested in it.
class LaunchedBrowserEndedError : public std::runtime_error {
 public:
  LaunchedBrowserEndedError(std::int64_t process_id, bool signaled, int status,
                            const std::string& description)
      : std::runtime_error("the launched browser (process " + std::to_string(process_id) +
                           ") ended with " + description),
        process_id_(process_id),
        signaled_(signaled),
        status_(status),
        description_(description) {}
  std::int64_t process_id() const noexcept { return process_id_; }
  bool signaled() const noexcept { return signaled_; }
  int status() const noexcept { return status_; }  // the exit status, or the signal
  const std::string& description() const noexcept { return description_; }  // "exit status 1"

 private:
  std::int64_t process_id_;
  bool signaled_;
  int status_;
  std::string description_;
};

// The per-call list the request handlers fill with at most one record. A streaming request
// whose body the browser could not hand over leaves no record but its failure: it was
// seen, so the call must not report it as never sent.
struct CapturedList : std::vector<SeedRequestRecord> {
  std::exception_ptr body_failure;  // what the client threw reading the body
  std::string body_failure_url;
  // A record or a body failure: later requests change nothing.
  bool settled() const { return !empty() || body_failure; }
  // Throws the error that says so, when a body could not be read.
  void throw_body_failure() const;
  // Set with the record when the request had a body the browser did not hand over.
  bool body_not_handed_over = false;
  // Tells `on_notice` so, once the record is taken.
  void tell_body_not_handed_over(const OnNotice& on_notice) const;
};

class BrowserAttachService {
 public:
  BrowserAttachService();
  explicit BrowserAttachService(ServiceSeams seams);

  // The page last left in front of the user; null until an operation sets it.
  std::shared_ptr<automation::Page> current_page;
  // The process id of the browser this service last launched; absent until it launches one.
  std::optional<std::int64_t> launched_process_id;
  // The process id of a browser this service launched and then ended by that id, because
  // the operation would have closed it and could not do so over CDP; absent otherwise.
  std::optional<std::int64_t> ended_process_id;

  // ---- public operations ----
  void open_marketplace_for_login(const OpenMarketplaceOptions& options);
  boost::json::object capture_storage_state(const CaptureStorageStateOptions& options);
  SeedRequestRecord capture_seed_request(const CaptureSeedRequestOptions& options);
  WatchResult watch_login_and_capture_seed_request(const WatchOptions& options);
  bool clear_owned_profile(const ClearProfileOptions& options = {});

  // ---- deadlines and waiting ----
  std::int64_t _remaining_ms(double deadline_at) const;
  void _wait_page_or_sleep(const std::shared_ptr<automation::Page>& page, std::int64_t timeout_ms);

  // ---- DevTools endpoint ----
  int _resolve_cdp_port(const std::string& cdp_url) const;
  bool _is_cdp_available(const std::string& cdp_url);
  // One probe, told apart: available; or, when not, whether another program holds the
  // address (`held_by_another_program`, with what it did as `failure`) or nothing does.
  struct CdpProbe {
    bool available = false;
    bool held_by_another_program = false;
    std::exception_ptr failure;
  };
  CdpProbe _probe_cdp(const std::string& cdp_url);
  // `launched`: the process id of a browser just launched for this endpoint; if it ends
  // with a failure status before the endpoint answers, the wait ends at once.
  void _wait_for_cdp(const std::string& cdp_url, int timeout_seconds,
                     std::optional<std::int64_t> launched = std::nullopt);
  bool _ensure_cdp_ready(const EnsureCdpReadyArgs& args);

  // ---- debug browser ----
  std::string _resolve_chrome_path(const std::optional<std::string>& chrome_path);
  // Returns the process id of the browser started.
  std::int64_t _start_new_chrome(const std::string& cdp_url,
                                 const std::optional<std::string>& chrome_path);
  void _close_new_chrome(const std::shared_ptr<automation::Browser>& browser);
  // The owned profile directory of a port (home/.mervik/chrome-profiles/amazon-rufus-PORT).
  std::filesystem::path owned_profile_dir(int port) const;

  // ---- login detection ----
  bool _is_marketplace_logged_in(const std::shared_ptr<automation::BrowserContext>& context,
                                 const automation::PageList& pages,
                                 const std::string& marketplace_url);
  bool _has_marketplace_login_cookie(const std::shared_ptr<automation::BrowserContext>& context,
                                     const std::string& marketplace_url);
  // Whether `cookie` (a storage-state or CDP cookie object) is a sign-in cookie of the
  // marketplace of `marketplace_url`.
  bool _is_marketplace_login_cookie(const boost::json::object& cookie,
                                    const std::string& marketplace_url) const;
  std::string _read_account_nav_text(const std::shared_ptr<automation::Page>& page);
  bool _looks_like_signed_out_text(std::string_view text) const;

  // ---- seed request recognition ----
  std::string _extract_tab_id(std::string_view request_url, std::string_view request_body) const;
  // The request handler of one page of one call: appends the first streaming request to
  // `captured` as a record. The page is held weakly so that the handler it stores does
  // not keep it alive.
  automation::Page::RequestHandler make_request_handler(
      std::shared_ptr<CapturedList> captured, std::string asin, std::string country,
      std::string page_url, const std::shared_ptr<automation::Page>& page);

  const ServiceSeams& seams() const { return seams_; }

 private:
  ServiceSeams seams_;
};

}  // namespace amazon_rufus::services
