#include "cdp/client.hpp"

#include <vector>

#include "cdp/browser.hpp"
#include "cdp/connection.hpp"
#include "os/console.hpp"

namespace cdp {
namespace {

// The connections one started client made, closed again when it stops.
struct Registry {
  std::vector<std::weak_ptr<CdpBrowser>> browsers;
};

class CdpBrowserType : public automation::BrowserType {
 public:
  explicit CdpBrowserType(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<automation::Browser> connect_over_cdp(const std::string& endpoint_url) override {
    return connect_over_cdp(endpoint_url, automation::ConnectOptions{});
  }
  std::shared_ptr<automation::Browser> connect_over_cdp(
      const std::string& endpoint_url, const automation::ConnectOptions& options) override {
    auto browser =
        CdpBrowser::connect(endpoint_url,
                            options.timeout > 0 ? std::chrono::milliseconds(options.timeout)
                                                : CdpBrowser::kConnectTimeout,
                            options.on_other_address);
    registry_->browsers.push_back(browser);
    held_.push_back(browser);
    return browser;
  }
  void release() { held_.clear(); }

 private:
  std::shared_ptr<Registry> registry_;
  // Keeps connections alive while the client runs, whatever the caller drops.
  std::vector<std::shared_ptr<CdpBrowser>> held_;
};

class CdpClient : public automation::Client {
 public:
  explicit CdpClient(std::shared_ptr<Registry> registry)
      : type_(std::make_shared<CdpBrowserType>(std::move(registry))) {}
  std::shared_ptr<automation::BrowserType> chromium() override { return type_; }
  void release() { type_->release(); }

 private:
  std::shared_ptr<CdpBrowserType> type_;
};

class CdpLauncher : public automation::ClientLauncher {
 public:
  ~CdpLauncher() override { stop(); }

  std::shared_ptr<automation::Client> start() override {
    if (!client_) client_ = std::make_shared<CdpClient>(registry_);
    return client_;
  }

  // Disconnects; the browser keeps running.
  void stop() override {
    for (auto& weak : registry_->browsers) {
      if (auto browser = weak.lock()) browser->close();
    }
    registry_->browsers.clear();
    if (client_) client_->release();
    client_.reset();
  }

 private:
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<CdpClient> client_;
};

}  // namespace

automation::ClientFactory client_factory() {
  return [] { return std::make_unique<CdpLauncher>(); };
}

void request_interrupt() noexcept { os::request_stop(os::StopRequest::interrupt); }

}  // namespace cdp
