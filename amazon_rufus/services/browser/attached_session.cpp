#include "amazon_rufus/services/browser/attached_session.hpp"

#include <algorithm>
#include <stdexcept>

#include "amazon_rufus/domain/exceptions/errors.hpp"

namespace amazon_rufus::services {
namespace {

constexpr const char* kClientMissing = "缺少 Playwright，请安装 `mervik[amazon]`";
constexpr const char* kConnectFailed = "无法连接 Chrome CDP: ";

[[noreturn]] void throw_client_missing(std::exception_ptr cause) {
  throw domain::ChromeCdpUnavailableError(kClientMissing, std::move(cause));
}

}  // namespace

AttachedSession::AttachedSession(BrowserAttachService& service, AttachRequest request)
    : service_(service), request_(std::move(request)) {
  launched_by_service_ = service_._ensure_cdp_ready(EnsureCdpReadyArgs{
      .cdp_url = request_.cdp_url,
      .timeout_seconds = std::clamp(request_.timeout_seconds, 1, 10),
      .chrome_path = request_.chrome_path,
      .launch_if_needed = request_.launch_if_needed,
      .new_chrome = request_.new_chrome,
  });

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
    browser_ = chromium->connect_over_cdp(request_.cdp_url);
    if (!browser_) throw automation::Error("connect_over_cdp returned no browser");
  } catch (...) {
    auto cause = std::current_exception();
    browser_.reset();
    // Not attached: nothing to close, and a launched browser keeps running.
    try {
      finish(nullptr);
    } catch (...) {
    }
    throw domain::ChromeCdpUnavailableError(kConnectFailed + request_.cdp_url, cause);
  }
}

void AttachedSession::choose_context() {
  auto contexts = browser_->contexts();
  context_ = contexts.empty() ? browser_->new_context() : contexts.front();
  if (!context_) throw automation::Error("the browser gave no context");
}

void AttachedSession::finish(std::exception_ptr failure) {
  finished_ = true;
  if (browser_ && launched_by_service_ && close_launched_browser_) {
    try {
      service_._close_new_chrome(browser_);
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
