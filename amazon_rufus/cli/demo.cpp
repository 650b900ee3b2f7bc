#include "amazon_rufus/cli/demo.hpp"

#include <boost/json/value.hpp>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/messages.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/cli/progress.hpp"
#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "fixture/marketplace.hpp"
#include "os/environment.hpp"
#include "os/loopback_port.hpp"
#include "os/process.hpp"
#include "os/temp_directory.hpp"

namespace mervik::cli {
namespace {

namespace fs = std::filesystem;
namespace svc = amazon_rufus::services;

constexpr const char* kDemoAsin = "B0DEMO0001";

// The service sees this directory as the home, so its owned profile is a temporary one.
class DemoEnvironment final : public svc::Environment {
 public:
  DemoEnvironment(std::shared_ptr<svc::Environment> inner, fs::path home)
      : inner_(std::move(inner)), home_(std::move(home)) {}
  std::optional<std::string> get(const std::string& name) override { return inner_->get(name); }
  fs::path home() override { return home_; }
  std::optional<fs::path> user_home(const std::string& user) override {
    return inner_->user_home(user);
  }

 private:
  std::shared_ptr<svc::Environment> inner_;
  fs::path home_;
};

// The demo's temporary directory; on the way out it stops the browser recorded in its
// pid file, then removes itself.
class DemoScratch {
 public:
  DemoScratch() : dir_(os::make_private_temp_directory("mervik-demo-")) {}
  ~DemoScratch() {
    const bool stopped = stop_browser();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (!stopped) return;
    // Chromium's helper processes can outlive its main process by a moment and write their
    // caches back into the profile after it was removed: remove again until it stays gone.
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 5s;
    auto gone_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until &&
           std::chrono::steady_clock::now() - gone_since < 500ms) {
      std::this_thread::sleep_for(50ms);
      if (fs::exists(dir_, ec)) {
        fs::remove_all(dir_, ec);
        gone_since = std::chrono::steady_clock::now();
      }
    }
  }
  DemoScratch(const DemoScratch&) = delete;
  DemoScratch& operator=(const DemoScratch&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path pid_file() const { return dir_ / "browser.pid"; }

 private:
  // The browser may have closed already (the watch closes it). True when it had to be
  // stopped here.
  bool stop_browser() {
    std::ifstream in(pid_file());
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return false;
    const os::ProcessId p = pid;
    auto wait_gone = [&](std::chrono::milliseconds limit) {
      auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        if (os::process_has_ended(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return os::process_has_ended(p);
    };
    if (wait_gone(std::chrono::milliseconds(0))) return false;
    // A browser closing by itself gets a moment before it is asked to stop.
    if (wait_gone(std::chrono::milliseconds(1000))) return true;
    os::request_process_stop(p);
    if (wait_gone(std::chrono::milliseconds(5000))) return true;
    os::kill_process(p);
    wait_gone(std::chrono::milliseconds(5000));
    return true;
  }

  fs::path dir_;
};

std::size_t cookie_count(const boost::json::object& state) {
  auto it = state.find("cookies");
  if (it == state.end() || !it->value().is_array()) return 0;
  return it->value().get_array().size();
}

std::string url_path(const std::string& url) {
  auto scheme = url.find("://");
  auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (start == std::string::npos) return "/";
  auto end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void run_demo(const Invocation& inv, Io& io, svc::ServiceSeams seams) {
  auto chromium = find_demo_chromium(inv.chrome_path, seams.environment->get("PATH"));
  if (!chromium) {
    throw amazon_rufus::domain::ChromeCdpUnavailableError(
        inv.chrome_path
            ? "The demo's --chrome-path is not an executable file: " +
                  safe_line(*inv.chrome_path, 300)
            : "The demo needs Chromium: install the chromium package (scripts/bootstrap) "
              "or pass --chrome-path.");
  }

  DemoScratch scratch;
  fs::path home = scratch.dir() / "home";
  fs::create_directories(home);
  fs::create_directories(scratch.dir() / "tmp");
  fs::path wrapper = scratch.dir() / "chromium-wrapper";
  {
    std::ofstream script(wrapper);
    script << demo_wrapper_script(*chromium, scratch.pid_file(), os::is_superuser(),
                                  scratch.dir() / "tmp");
    if (!script.flush()) {
      throw fs::filesystem_error("cannot write the browser wrapper", wrapper,
                                 std::make_error_code(std::errc::io_error));
    }
  }
  fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::replace);

  fixture::MarketplaceOptions options;
  options.auto_sign_in_after_seconds = 2;
  fixture::Marketplace marketplace(options);

  int port = os::free_loopback_port();
  std::string cdp_url = "http://127.0.0.1:" + std::to_string(port);
  const std::string where = std::to_string(port) + " (" + chromium->string() + ")\n";
  io.err << say("demo: fixture marketplace at " + marketplace.origin() +
                    ", headless Chromium on port " + where,
                "demo：模拟站点位于 " + marketplace.origin() + "，无界面 Chromium 端口 " + where)
         << std::flush;

  seams.environment = std::make_shared<DemoEnvironment>(seams.environment, home);
  svc::BrowserAttachService service(std::move(seams));
  WatchProgressPrinter progress(io.err, io.err_is_terminal);
  auto result = service.watch_login_and_capture_seed_request(
      {.asin = kDemoAsin,
       .country = "US",
       .marketplace_url = marketplace.home_url(),
       .page_url = marketplace.product_url(kDemoAsin),
       .cdp_url = cdp_url,
       .timeout_seconds = inv.timeout_seconds,
       .chrome_path = wrapper.string(),
       .launch_if_needed = true,
       .close_browser = true,
       .on_progress = [&](const svc::WatchProgress& p) { progress.update(p); },
       .on_notice =
           [&](const svc::Notice& n) {
             progress.finish();
             notice_printer(io.err, inv.verbose)(n);
           }});
  progress.finish();

  emit_json(result.to_json(), inv.output_path, io);
  const auto& seed = result.seed_request;
  const std::string path = safe_line(url_path(seed.request_url), 200);
  const std::string tab = seed.tab_id.empty() ? say("none", "无") : safe_line(seed.tab_id, 100);
  const std::string cookies = std::to_string(cookie_count(result.storage_state));
  const bool in = result.login_detected;
  io.err << say("demo: sign-in detected: " + std::string(in ? "yes" : "no") + "\n",
                "demo：检测到登录：" + std::string(in ? "是" : "否") + "\n")
         << say("demo: seed request: " + path + " (tab id " + tab + ")\n",
                "demo：种子请求：" + path + "（标签页 ID " + tab + "）\n")
         << say("demo: storage state: " + cookies + " cookies\n",
                "demo：存储状态：" + cookies + " 个 Cookie\n")
         << std::flush;
}

}  // namespace mervik::cli
