#pragma once

// A tab: its navigation, scripts, waits and requests.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation.hpp"
#include "cdp/request.hpp"
#include "cdp/session.hpp"
#include "cdp/transport.hpp"

namespace cdp {

class CdpBrowser;
class CdpContext;

class CdpPage : public automation::Page, public std::enable_shared_from_this<CdpPage> {
 public:
  CdpPage(std::weak_ptr<CdpBrowser> browser, std::weak_ptr<CdpContext> context,
          std::string target_id, std::shared_ptr<Session> session, std::string url);

  void on(std::string_view event, RequestHandler handler) override;
  void goto_(const std::string& url, const automation::GotoOptions& options = {}) override;
  void bring_to_front() override;
  void wait_for_timeout(std::int64_t ms) override;
  boost::json::value evaluate(const std::string& function_text) override;
  boost::json::value evaluate_within(const std::string& function_text,
                                     std::int64_t timeout_ms) override;
  std::optional<std::string> url() const override { return url_; }

  // Closes the tab and waits until the browser confirms it.
  void close();
  bool is_closed() const { return closed_; }
  const std::string& target_id() const { return target_id_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  std::shared_ptr<CdpContext> context() const { return context_.lock(); }

  // Fed by the browser's event routing.
  void note_ready() { ready_ = true; }
  bool ready() const { return ready_; }

  // A tab that is busy, frozen or held by a dialog answers nothing on its session. One
  // whose set-up was not answered within kSetupBound of its attach, or that left a read
  // unanswered (note_stalled), is given up on: it is not listed and cannot be read, until
  // it answers again.
  static constexpr std::chrono::seconds kSetupBound{2};
  bool answering() const {
    return !stalled_ && (ready_ || Clock::now() < attached_at_ + kSetupBound);
  }
  void note_stalled();
  // A tab that new_page opened; a dialog in it is dismissed (nobody else is there to
  // answer it), while the user's own tabs are never touched.
  void note_opened_here() { opened_here_ = true; }
  bool opened_here() const { return opened_here_; }
  // evaluate, ending by `deadline` at the latest.
  // With `patient`, a tab given up on is still asked, and one still being set up is waited
  // for up to `deadline`: for a tab the caller cannot do without. With `isolated`, the
  // script runs in a script world of its own, beside the page's: what the page's scripts did
  // to the built-in objects (Object.keys, Storage.prototype.getItem) does not change what it
  // reads.
  boost::json::value evaluate_until(const std::string& function_text, Clock::time_point deadline,
                                    bool patient = false, bool isolated = false);
  void on_lifecycle(const boost::json::object& params);
  void on_frame_navigated(const boost::json::object& params);
  void on_navigated_within_document(const boost::json::object& params);
  void on_target_url(const std::string& url);
  void deliver_request(std::shared_ptr<CdpRequest> request);
  void mark_closed(const std::string& reason);

 private:
  std::shared_ptr<CdpBrowser> open_browser() const;
  bool saw_lifecycle(const std::string& loader_id, const std::string& name) const;
  void record_lifecycle(std::string loader_id, std::string name);

  std::weak_ptr<CdpBrowser> browser_;
  std::weak_ptr<CdpContext> context_;
  std::string target_id_;
  std::shared_ptr<Session> session_;
  std::string url_;
  bool frame_url_seen_ = false;
  std::uint64_t same_document_navigations_ = 0;
  bool ready_ = false;
  Clock::time_point attached_at_ = Clock::now();
  bool stalled_ = false;
  bool opened_here_ = false;
  bool closed_ = false;
  std::string closed_reason_;
  // Shared so that dispatch can hold one while the list grows under it.
  std::vector<std::shared_ptr<const RequestHandler>> handlers_;
  struct LifecycleEntry {
    std::uint64_t seq;
    std::string loader_id;
    std::string name;  // "commit" for frameNavigated
  };
  std::deque<LifecycleEntry> lifecycle_;  // the main frame's, most recent last
  std::uint64_t lifecycle_seq_ = 0;
};

}  // namespace cdp
