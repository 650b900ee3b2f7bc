#include "amazon_rufus/cli/demo.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "amazon_rufus/cli/errors.hpp"
#include "amazon_rufus/cli/output.hpp"
#include "amazon_rufus/cli/progress.hpp"
#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "fixture/marketplace.hpp"

namespace mervik::cli {
namespace {

namespace fs = std::filesystem;
namespace svc = amazon_rufus::services;

constexpr const char* kDemoAsin = "B0DEMO0001";

// A free loopback port: bound by the OS, then released for the browser.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
  DemoScratch() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "mervik-demo-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      throw fs::filesystem_error("cannot create the demo's temporary directory", fs::path(pattern),
                                 std::error_code(errno, std::generic_category()));
    }
    dir_ = buf.data();
  }
  ~DemoScratch() {
    stop_browser();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  DemoScratch(const DemoScratch&) = delete;
  DemoScratch& operator=(const DemoScratch&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path pid_file() const { return dir_ / "browser.pid"; }

 private:
  // The browser may have closed already (the watch closes it) and may be our child
  // (then it must be reaped) or not (reaped elsewhere).
  static bool gone(pid_t pid) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD) return ::kill(pid, 0) != 0 && errno == ESRCH;
    return false;
  }

  void stop_browser() {
    std::ifstream in(pid_file());
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return;
    auto p = static_cast<pid_t>(pid);
    auto wait_gone = [&](std::chrono::milliseconds limit) {
      auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        if (gone(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return gone(p);
    };
    if (wait_gone(std::chrono::milliseconds(0))) return;
    // A browser closing by itself gets a moment before it is asked to stop.
    if (wait_gone(std::chrono::milliseconds(1000))) return;
    ::kill(p, SIGTERM);
    if (wait_gone(std::chrono::milliseconds(5000))) return;
    ::kill(p, SIGKILL);
    wait_gone(std::chrono::milliseconds(5000));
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
  fs::path wrapper = scratch.dir() / "chromium-wrapper";
  {
    std::ofstream script(wrapper);
    script << demo_wrapper_script(*chromium, scratch.pid_file(), ::geteuid() == 0);
    if (!script.flush()) {
      throw fs::filesystem_error("cannot write the browser wrapper", wrapper,
                                 std::make_error_code(std::errc::io_error));
    }
  }
  fs::permissions(wrapper, fs::perms::owner_all, fs::perm_options::replace);

  fixture::MarketplaceOptions options;
  options.auto_sign_in_after_seconds = 2;
  fixture::Marketplace marketplace(options);

  int port = free_loopback_port();
  std::string cdp_url = "http://127.0.0.1:" + std::to_string(port);
  io.err << "demo: fixture marketplace at " << marketplace.origin()
         << ", headless Chromium on port " << port << " (" << chromium->string() << ")\n"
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
       .on_progress = [&](const svc::WatchProgress& p) { progress.update(p); }});
  progress.finish();

  emit_json(result.to_json(), inv.output_path, io);
  const auto& seed = result.seed_request;
  io.err << "demo: sign-in detected: " << (result.login_detected ? "yes" : "no") << "\n"
         << "demo: seed request: " << safe_line(url_path(seed.request_url), 200) << " (tab id "
         << (seed.tab_id.empty() ? "none" : safe_line(seed.tab_id, 100)) << ")\n"
         << "demo: storage state: " << cookie_count(result.storage_state) << " cookies\n"
         << std::flush;
}

}  // namespace mervik::cli
