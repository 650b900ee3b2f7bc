// Feeds what a DevTools endpoint could send through the CDP client.
//
// Input, line by line:
//   line 1  the /json/version answer body
//   line 2  the operations to run after attaching, one letter each (see run_op)
//   rest    the messages the browser sends, in order, played by test_support::ScriptPeer
//           (replies line up with the commands sent; the connection drops at the end).

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation.hpp"
#include "automation/errors.hpp"
#include "cdp/browser.hpp"
#include "cdp/connection.hpp"
#include "cdp/endpoint.hpp"
#include "tests/support/peer_transport.hpp"
#include "tests/support/script_peer.hpp"

namespace {
namespace json = boost::json;

constexpr std::size_t kMaxLines = 512;
constexpr std::size_t kMaxOps = 24;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  std::abort();
}

struct World {
  std::shared_ptr<cdp::CdpBrowser> browser;
  std::vector<std::shared_ptr<automation::Page>> pages;  // every page ever reported
  std::vector<std::shared_ptr<automation::Request>> requests;
  std::size_t cursor = 0;

  void watch(const std::shared_ptr<automation::Page>& page) {
    if (!page) fault("a null page was reported");
    pages.push_back(page);
    page->on("request", [this](const std::shared_ptr<automation::Request>& r) {
      if (!r) fault("a null request was reported");
      (void)r->url();
      (void)r->headers();
      if (requests.size() < 64) requests.push_back(r);
    });
  }
  void watch(const std::shared_ptr<automation::BrowserContext>& ctx) {
    if (auto list = ctx->pages()) {
      for (const auto& p : *list) watch(p);
    }
    ctx->on("page", [this](const std::shared_ptr<automation::Page>& p) { watch(p); });
  }
  std::shared_ptr<automation::Page> some_page() {
    if (pages.empty()) return nullptr;
    return pages[cursor++ % pages.size()];
  }
};

void run_op(World& w, char op) {
  auto ctx = w.browser->contexts().at(0);
  switch (op) {
    case 'g':
      if (auto p = w.some_page()) p->goto_("http://127.0.0.1:1/dp/B0", {.timeout = 60000});
      break;
    case 'G':
      if (auto p = w.some_page()) p->goto_("http://127.0.0.1:1/", {.wait_until = "load"});
      break;
    case 'e':
      if (auto p = w.some_page()) (void)p->evaluate("() => document.title");
      break;
    case 'f':
      if (auto p = w.some_page()) p->bring_to_front();
      break;
    case 'w':
      if (auto p = w.some_page()) p->wait_for_timeout(20);
      break;
    case 'u':
      for (const auto& p : w.pages) (void)p->url();
      break;
    case 'x':
      if (auto p = std::dynamic_pointer_cast<cdp::CdpPage>(w.some_page())) p->close();
      break;
    case 's':
      (void)ctx->storage_state();
      break;
    case 'n':
      w.watch(ctx->new_page());
      break;
    case 'c': {
      auto created = w.browser->new_context();
      w.watch(created);
      w.watch(created->new_page());
      break;
    }
    case 'b':
      (void)w.browser->new_browser_cdp_session()->send("Browser.close");
      break;
    case 'p':
      for (const auto& r : w.requests) (void)r->post_data();
      break;
    default:
      break;
  }
}

void check_endpoint(const std::string& body) {
  try {
    const std::string ws =
        cdp::websocket_url_from_answer("http://127.0.0.1:9/json/version", 200, body);
    if (ws.empty()) fault("an empty WebSocket URL was accepted");
    const cdp::WebSocketAddress a = cdp::parse_websocket_url(ws);
    if (a.host.empty() || a.port.empty() || a.target.empty() || a.target[0] != '/') {
      std::fprintf(stderr, "url [%s] host [%s] port [%s] target [%s]\n", ws.c_str(), a.host.c_str(),
                   a.port.c_str(), a.target.c_str());
      fault("a WebSocket URL split into an unusable address");
    }
  } catch (const automation::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (!in.empty() && lines.size() < kMaxLines) {
    const auto nl = in.find('\n');
    lines.emplace_back(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  }
  if (lines.empty()) return 0;
  check_endpoint(lines[0]);
  const std::string ops = lines.size() > 1 ? lines[1].substr(0, kMaxOps) : "";
  std::deque<std::string> script(lines.begin() + std::min<std::size_t>(2, lines.size()),
                                 lines.end());

  World w;
  auto peer = std::make_shared<test_support::ScriptPeer>(std::move(script));
  try {
    auto conn =
        std::make_unique<cdp::Connection>(std::make_unique<test_support::PeerTransport>(peer));
    w.browser =
        cdp::CdpBrowser::attach(std::move(conn), cdp::Clock::now() + std::chrono::seconds(60));
  } catch (const automation::Error&) {
    if (peer->sent_malformed()) fault("the client sent a malformed command");
    return 0;
  }
  for (const auto& ctx : w.browser->contexts()) w.watch(ctx);
  for (char op : ops) {
    try {
      run_op(w, op);
    } catch (const automation::Error&) {
    }
  }
  if (peer->sent_malformed()) fault("the client sent a malformed command");
  // Once the connection is gone, nothing may claim to be open.
  w.browser->close();
  for (const auto& p : w.pages) {
    auto cp = std::dynamic_pointer_cast<cdp::CdpPage>(p);
    if (!cp->is_closed()) fault("a page is still open after the connection closed");
    try {
      p->evaluate("() => 1");
      fault("a closed page ran a script");
    } catch (const automation::TargetClosedError&) {
    }
  }
  for (const auto& ctx : w.browser->contexts()) {
    if (auto list = ctx->pages(); list && !list->empty()) fault("a closed browser lists pages");
  }
  return 0;
}
