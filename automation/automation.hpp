#pragma once

// The browser-automation interface that the service drives: the operations of a
// synchronous CDP automation API, and nothing more. Handles are shared pointers; a
// client hands out one handle per page, so pointer identity is page identity.
//
// Optional operations are explicit: each has a capability query (`has_...`) whose
// default says "offered"; a fake that lacks one overrides the query to false.
// Properties that may be missing come back as std::optional.
//
// Handlers registered with `on` run on the caller's thread while it is blocked in a
// client call; they may call the client again.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/errors.hpp"

namespace automation {

// Header name to value, in the order the browser reported them.
using Headers = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  virtual ~Request() = default;
  virtual std::optional<std::string> url() const = 0;
  virtual std::optional<Headers> headers() const = 0;
  // The body as text; absent when the request has none.
  virtual std::optional<std::string> post_data() const = 0;
};

struct GotoOptions {
  std::string wait_until = "domcontentloaded";
  std::int64_t timeout = 30000;  // milliseconds
};

class Page {
 public:
  using RequestHandler = std::function<void(const std::shared_ptr<Request>&)>;

  virtual ~Page() = default;

  // Only the "request" event exists; any other name is an Error.
  virtual void on(std::string_view event, RequestHandler handler) = 0;
  virtual void goto_(const std::string& url, const GotoOptions& options = {}) = 0;
  virtual void bring_to_front() = 0;

  virtual bool has_wait_for_timeout() const { return true; }
  // Blocks for `ms` milliseconds while events keep being delivered.
  virtual void wait_for_timeout(std::int64_t ms) = 0;

  virtual bool has_evaluate() const { return true; }
  // Calls the function whose source text is given; returns its result as JSON.
  virtual boost::json::value evaluate(const std::string& function_text) = 0;

  // The current main-frame URL; absent when the page offers none.
  virtual std::optional<std::string> url() const = 0;
};

using PageList = std::vector<std::shared_ptr<Page>>;

class BrowserContext {
 public:
  using PageHandler = std::function<void(const std::shared_ptr<Page>&)>;

  virtual ~BrowserContext() = default;

  // The open pages in order; absent when the context offers no page list.
  virtual std::optional<PageList> pages() = 0;
  virtual std::shared_ptr<Page> new_page() = 0;
  // Storage state in the established storage-state JSON form ({"cookies", "origins"}).
  virtual boost::json::value storage_state() = 0;

  virtual bool has_on() const { return true; }
  // Only the "page" event exists; any other name is an Error.
  virtual void on(std::string_view event, PageHandler handler) = 0;

  // Optional: calls on this context and its pages that take no time-out of their own fail
  // with TimeoutError once `ms` milliseconds from now have passed; 0 or less lifts it.
  virtual bool has_set_call_deadline() const { return false; }
  virtual void set_call_deadline(std::int64_t ms) { (void)ms; }
};

class CdpSession {
 public:
  virtual ~CdpSession() = default;
  virtual boost::json::value send(const std::string& method,
                                  const boost::json::object& params = {}) = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  virtual std::vector<std::shared_ptr<BrowserContext>> contexts() = 0;
  virtual std::shared_ptr<BrowserContext> new_context() = 0;
  virtual std::shared_ptr<CdpSession> new_browser_cdp_session() = 0;

  virtual bool has_close() const { return true; }
  // Ends this connection to the browser.
  virtual void close() = 0;

  // Optional: every call on this browser, its contexts, pages and sessions ends by `ms`
  // milliseconds from now (one with a time-out of its own at the earlier of the two) and
  // fails with TimeoutError when it has not finished (a timed wait just ends); 0 or less
  // lifts it.
  virtual bool has_set_call_deadline() const { return false; }
  virtual void set_call_deadline(std::int64_t ms) { (void)ms; }
};

struct ConnectOptions {
  // Milliseconds for the whole connect (endpoint lookup, WebSocket, first commands); 0 or
  // less is the client's default.
  std::int64_t timeout = 30000;
};

class BrowserType {
 public:
  virtual ~BrowserType() = default;
  virtual std::shared_ptr<Browser> connect_over_cdp(const std::string& endpoint_url) = 0;
  // The same within a time limit; a client without one connects as above.
  virtual std::shared_ptr<Browser> connect_over_cdp(const std::string& endpoint_url,
                                                    const ConnectOptions& options) {
    (void)options;
    return connect_over_cdp(endpoint_url);
  }
};

// A started client.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<BrowserType> chromium() = 0;
};

// What the entry point hands out: start gives the client; stop ends everything the
// client holds (connections), never the browser itself.
class ClientLauncher {
 public:
  virtual ~ClientLauncher() = default;
  virtual std::shared_ptr<Client> start() = 0;
  virtual void stop() = 0;
};

// The entry point (`sync_playwright` in the service's terms).
using ClientFactory = std::function<std::unique_ptr<ClientLauncher>()>;

// One process-wide registered factory; the tool registers the CDP client's at start-up.
void register_client_factory(ClientFactory factory);
// The registered factory, or an empty function when none is registered.
ClientFactory registered_client_factory();

}  // namespace automation
