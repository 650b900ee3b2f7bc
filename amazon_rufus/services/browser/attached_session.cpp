#include "amazon_rufus/services/browser/attached_session.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "automation/errors.hpp"
#include "os/process.hpp"
#include "os/profile_lock.hpp"

namespace amazon_rufus::services {
namespace {

constexpr const char* kClientMissing = "缺少 Playwright，请安装 `mervik[amazon]`";
constexpr const char* kConnectFailed = "无法连接 Chrome CDP: ";
constexpr const char* kStorageNotHandedOver =
    "刚打开的市场标签页没有在限定时间内交出其本地存储（页面忙碌、卡住或被对话框挡住）；"
    "不完整的存储状态不会输出，请让该页面恢复响应后重试";

[[noreturn]] void throw_client_missing(std::exception_ptr cause) {
  throw domain::ChromeCdpUnavailableError(kClientMissing, std::move(cause));
}

// The id of the "browser" process in a SystemInfo.getProcessInfo answer.
std::optional<std::int64_t> browser_process_id(const boost::json::value& answer) {
  const auto* obj = answer.if_object();
  const auto* list_value = obj ? obj->if_contains("processInfo") : nullptr;
  const auto* list = list_value ? list_value->if_array() : nullptr;
  if (!list) return std::nullopt;
  for (const auto& entry : *list) {
    const auto* process = entry.if_object();
    const auto* type = process ? process->if_contains("type") : nullptr;
    const auto* id = process ? process->if_contains("id") : nullptr;
    if (!type || !type->is_string() || type->get_string() != "browser" || !id) continue;
    boost::system::error_code ec;
    const auto pid = id->to_number<std::int64_t>(ec);
    if (!ec) return pid;
  }
  return std::nullopt;
}

// `cause` with a note on top: an error saying `note` whose nested exception is `cause`.
std::exception_ptr with_note(const std::exception_ptr& cause, const std::string& note) {
  return domain::nested_in(std::runtime_error(note), cause);
}

// Ends a process this service started: asked to end, then made to. Waited for on the real
// clock, a few seconds at most: a request to stop the command must not cut this short.
void end_process(std::int64_t pid) {
  using namespace std::chrono_literals;
  using Steady = std::chrono::steady_clock;
  if (os::child_exit_status(pid)) return;
  os::request_process_stop(pid);
  auto until = Steady::now() + 5s;
  bool killed = false;
  while (!os::process_has_ended(pid)) {
    if (Steady::now() >= until) {
      if (killed) return;
      os::kill_process(pid);
      killed = true;
      until = Steady::now() + 2s;
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool is_interrupt(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const automation::InterruptedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

boost::json::object read_storage_state(automation::BrowserContext& context,
                                       const std::shared_ptr<automation::Page>& needed_page,
                                       std::int64_t timeout_ms, const OnNotice& on_notice) {
  // What is left of the budget, but never so little that a result won at its last moment
  // is lost to a read that had no time (the client's calls end shortly after it anyway).
  constexpr std::int64_t kLeastReadMs = 2000;
  automation::StorageStateOptions read{.needed_page = needed_page,
                                       .timeout = std::max(timeout_ms, kLeastReadMs)};
  if (on_notice) {
    read.on_origin_left_out = [&on_notice](const std::string& origin) {
      on_notice(Notice{.kind = Notice::Kind::origin_left_out, .subject = origin});
    };
  }
  boost::json::value state;
  try {
    state = context.storage_state(read);
  } catch (const automation::PageUnresponsiveError&) {
    throw domain::ChromeCdpUnavailableError(kStorageNotHandedOver, std::current_exception());
  }
  if (auto* obj = state.if_object()) return std::move(*obj);
  return {};
}

AttachedSession::AttachedSession(BrowserAttachService& service, AttachRequest request)
    : service_(service), request_(std::move(request)) {
  const std::optional<std::int64_t> earlier_launch = service_.launched_process_id;
  try {
    launched_by_service_ = service_._ensure_cdp_ready(EnsureCdpReadyArgs{
        .cdp_url = request_.cdp_url,
        .timeout_seconds = std::clamp(request_.timeout_seconds, 1, 10),
        .chrome_path = request_.chrome_path,
        .launch_if_needed = request_.launch_if_needed,
        .new_chrome = request_.new_chrome,
    });
  } catch (...) {
    // The readiness wait of a browser this call launched failed, or the user stopped it.
    const auto& pid = service_.launched_process_id;
    if (pid && pid != earlier_launch) fail_after_launch(*pid, std::current_exception());
    throw;
  }
  if (launched_by_service_) launched_pid_ = service_.launched_process_id;
  deadline_at_ = service_.seams().clock->monotonic() + std::max(request_.timeout_seconds, 1);

  try {
    // Looked up only now, so that a missing client is reported after the browser is up.
    automation::ClientFactory factory = service_.seams().client_factory;
    if (!factory) factory = automation::registered_client_factory();
    if (!factory) {
      throw_client_missing(
          std::make_exception_ptr(std::runtime_error("no automation client is registered")));
    }
    try {
      launcher_ = factory();
    } catch (...) {
      throw_client_missing(std::current_exception());
    }
    if (!launcher_) {
      throw_client_missing(std::make_exception_ptr(
          std::runtime_error("the automation entry point handed out no client")));
    }
  } catch (...) {
    if (launched_pid_) end_launched_browser(*launched_pid_);
    throw;
  }
}

bool AttachedSession::end_launched_browser(std::int64_t pid) {
  if (!request_.closes_launched_browser) return false;
  end_process(pid);
  service_.ended_process_id = pid;
  remove_lock_of(pid);
  return true;
}

void AttachedSession::remove_lock_of(std::int64_t pid) {
  // Ended before it could clean up, it leaves its lock naming a browser that no longer runs.
  try {
    os::remove_ended_browser_lock(
        service_.owned_profile_dir(service_._resolve_cdp_port(request_.cdp_url)), pid);
  } catch (const std::exception&) {
    // No home or no port to tell the profile by: then there is no lock of ours to remove.
  }
}

void AttachedSession::fail_after_launch(std::int64_t pid, const std::exception_ptr& failure) {
  if (os::child_exit_status(pid)) {
    // It ended by itself (a Ctrl-C reaches the whole console), perhaps halfway through its
    // start: what it left goes too when the command would have closed it.
    if (request_.closes_launched_browser) remove_lock_of(pid);
    std::rethrow_exception(failure);
  }
  if (is_interrupt(failure)) {
    end_launched_browser(pid);
    std::rethrow_exception(failure);
  }
  const std::string what =
      "the browser launched for this command (process " + std::to_string(pid) + ") " +
      (end_launched_browser(pid) ? "was ended, as the command closes it" : "keeps running");
  try {
    std::rethrow_exception(failure);
  } catch (const domain::ChromeCdpUnavailableError& e) {
    throw domain::ChromeCdpUnavailableError(e.what(), with_note(e.cause(), what));
  }
}

AttachedSession::~AttachedSession() {
  if (started_ && !finished_) {
    try {
      launcher_->stop();
    } catch (...) {
    }
  }
}

void AttachedSession::attach() {
  std::shared_ptr<automation::Client> client = launcher_->start();
  started_ = true;
  try {
    if (!client) throw automation::Error("the automation client did not start");
    auto chromium = client->chromium();
    if (!chromium) throw automation::Error("the automation client offers no chromium");
    // The connect gets what is left of the operation's time.
    automation::ConnectOptions connect{.timeout = service_._remaining_ms(deadline_at_)};
    if (request_.on_notice) {
      connect.on_other_address = [this](const std::string& named) {
        request_.on_notice(Notice{.kind = Notice::Kind::websocket_elsewhere, .subject = named});
      };
    }
    browser_ = chromium->connect_over_cdp(request_.cdp_url, connect);
    if (!browser_) throw automation::Error("connect_over_cdp returned no browser");
    bound_client_calls(kCallGraceSeconds);
  } catch (...) {
    auto cause = std::current_exception();
    browser_.reset();
    // Not attached: nothing to close over CDP.
    try {
      finish(nullptr);
    } catch (...) {
    }
    // Not attached, so a browser this call launched and would close cannot be closed over
    // CDP.
    if (launched_pid_) end_launched_browser(*launched_pid_);
    if (is_interrupt(cause)) throw;  // the user stopped the attach: it did not fail
    throw domain::ChromeCdpUnavailableError(kConnectFailed + request_.cdp_url, cause);
  }
}

void AttachedSession::choose_context() {
  auto contexts = browser_->contexts();
  context_ = contexts.empty() ? browser_->new_context() : contexts.front();
  if (!context_) throw automation::Error("the browser gave no context");
}

void AttachedSession::bound_client_calls(double seconds, std::optional<double> cap_seconds) {
  if (browser_ && browser_->has_set_call_deadline()) {
    double until = deadline_at_ + seconds;
    if (cap_seconds) until = std::min(until, service_.seams().clock->monotonic() + *cap_seconds);
    browser_->set_call_deadline(service_._remaining_ms(until));
  }
}

bool AttachedSession::is_the_launched_browser() {
  // The launch cannot take a port that another browser holds, and the connect then reaches
  // that one: only the process this call started is closed.
  std::optional<std::int64_t> at_endpoint;
  try {
    auto session = browser_->new_browser_cdp_session();
    at_endpoint = browser_process_id(session->send("SystemInfo.getProcessInfo"));
  } catch (const automation::TargetClosedError&) {
    return false;  // gone already: nothing to close, nothing to tell
  } catch (const automation::Error&) {
    // Not told: the browser is left as it is.
  }
  if (at_endpoint && launched_pid_ && *at_endpoint == *launched_pid_) return true;
  if (at_endpoint && launched_pid_) {
    // Another browser held the port: that one, the user's, stays open; the one this call
    // launched cannot be used and is ended.
    end_launched_browser(*launched_pid_);
    if (request_.on_notice) {
      request_.on_notice(Notice{.kind = Notice::Kind::launched_browser_ended,
                                .subject = std::to_string(*launched_pid_)});
    }
    return false;
  }
  if (launched_pid_ && request_.on_notice) {
    request_.on_notice(Notice{.kind = Notice::Kind::launched_browser_left_open,
                              .subject = std::to_string(*launched_pid_)});
  }
  return false;
}

void AttachedSession::finish(std::exception_ptr failure) {
  finished_ = true;
  // The cleanup too ends shortly after the operation's time, whatever the browser does.
  try {
    const bool stopped = failure && is_interrupt(failure);
    bound_client_calls(kGraceSeconds,
                       stopped ? std::optional(kStoppedCleanupSeconds) : std::nullopt);
  } catch (...) {
  }
  if (browser_ && launched_by_service_ && close_launched_browser_) {
    try {
      if (is_the_launched_browser()) service_._close_new_chrome(browser_);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (started_) {
    started_ = false;
    try {
      launcher_->stop();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace amazon_rufus::services
