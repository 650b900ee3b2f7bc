#pragma once

// A browser context: the default one, or one this client made.

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation.hpp"

namespace cdp {

class CdpBrowser;
class CdpPage;

class CdpContext : public automation::BrowserContext,
                   public std::enable_shared_from_this<CdpContext> {
 public:
  // An empty id is the browser's default context.
  CdpContext(std::weak_ptr<CdpBrowser> browser, std::string id);

  std::optional<automation::PageList> pages() override;
  std::shared_ptr<automation::Page> new_page() override;
  boost::json::value storage_state() override;
  boost::json::value storage_state(const automation::StorageStateOptions& options) override;
  boost::json::value cookies() override;
  void on(std::string_view event, PageHandler handler) override;
  // The cap is the connection's, so it holds for every context of this browser.
  bool has_set_call_deadline() const override { return true; }
  void set_call_deadline(std::int64_t ms) override;

  const std::string& id() const { return id_; }
  // `announce`: raise the "page" event (not for the tabs found at connect time).
  void add_page(const std::shared_ptr<CdpPage>& page, bool announce);
  void remove_page(const CdpPage* page);

 private:
  std::shared_ptr<CdpBrowser> open_browser() const;

  std::weak_ptr<CdpBrowser> browser_;
  std::string id_;
  std::vector<std::shared_ptr<CdpPage>> pages_;
  std::vector<PageHandler> handlers_;
};

}  // namespace cdp
