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
//
// Unless a declaration says otherwise, a call that talks to the browser waits for the
// browser's answer for at most 30 s (less under a call deadline) and throws the kinds of
// automation/errors.hpp: TimeoutError when the answer does not come in time,
// TargetClosedError once its page, context or connection is gone, ProtocolError for an error
// answer, Error for the rest; InterruptedError (not an Error) when the user asks to stop.
// Times are in milliseconds.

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

// One request a page sent, as the "request" event reported it.
class Request {
 public:
  virtual ~Request() = default;
  // The full URL, fragment included; kept from the event, never waits or throws.
  virtual std::optional<std::string> url() const = 0;
  // The headers the event carried; kept from the event, never waits or throws.
  virtual std::optional<Headers> headers() const = 0;
  // The body as text; absent when the request has none. A body the event did not carry is
  // read from the browser (waits for its answer; throws as a call does).
  virtual std::optional<std::string> post_data() const = 0;
  // Optional: the HTTP method the event carried ("POST"); never waits or throws. Absent
  // when the client does not know it.
  virtual std::optional<std::string> method() const { return std::nullopt; }
};

// How goto_ navigates.
struct GotoOptions {
  // The load state goto_ waits for: "domcontentloaded", "load", "commit" or "networkidle".
  std::string wait_until = "domcontentloaded";
  // Milliseconds for the whole navigation; 0 or less is the client's default (30 s).
  std::int64_t timeout = 30000;
};

// A tab. Its calls fail with TargetClosedError once the tab is closed or crashed.
class Page {
 public:
  using RequestHandler = std::function<void(const std::shared_ptr<Request>&)>;

  virtual ~Page() = default;

  // Adds a handler for every later request of this page, its frames and workers; waits for
  // nothing. Only the "request" event exists; any other name is an Error.
  virtual void on(std::string_view event, RequestHandler handler) = 0;
  // Navigates and waits until the main frame reaches `options.wait_until` for the new
  // document, within `options.timeout` (TimeoutError naming the URL); a navigation the
  // browser refuses (a network error, a download) is an Error. A tab that answers nothing
  // within that time (busy, frozen, held by a dialog) is a PageUnresponsiveError.
  virtual void goto_(const std::string& url, const GotoOptions& options = {}) = 0;
  // Makes this tab the one shown; waits for the browser's answer.
  virtual void bring_to_front() = 0;

  // Whether wait_for_timeout is offered; waits for nothing.
  virtual bool has_wait_for_timeout() const { return true; }
  // Blocks for `ms` milliseconds (0 or less: returns at once) while events keep being
  // delivered; ends early only by throwing (TargetClosedError, InterruptedError), and just
  // ends at a call deadline.
  virtual void wait_for_timeout(std::int64_t ms) = 0;

  // Whether evaluate is offered; waits for nothing.
  virtual bool has_evaluate() const { return true; }
  // Calls the function whose source text is given, waits for it (a promise included) and
  // returns its result as JSON (null for undefined); what it throws is an Error with the
  // page's message. A page that does not answer fails with TimeoutError.
  virtual boost::json::value evaluate(const std::string& function_text) = 0;
  // The same, given up on after `timeout_ms` milliseconds with TimeoutError; a tab given up
  // on this way is not waited on again until it answers. A client without such a bound
  // evaluates as above.
  virtual boost::json::value evaluate_within(const std::string& function_text,
                                             std::int64_t timeout_ms) {
    (void)timeout_ms;
    return evaluate(function_text);
  }

  // The current main-frame URL as last reported; absent when the page offers none. Never
  // waits or throws.
  virtual std::optional<std::string> url() const = 0;
};

using PageList = std::vector<std::shared_ptr<Page>>;

// What storage_state reads and whom it tells about what it left out.
struct StorageStateOptions {
  // The page whose origin the caller cannot do without (the tab it has just shown): its
  // local storage is waited for up to `timeout` milliseconds, and a read that does not come
  // fails the call instead of leaving the origin out (PageUnresponsiveError when its tab
  // answers nothing in that time).
  std::shared_ptr<Page> needed_page;
  // Milliseconds the needed page's read is waited for.
  std::int64_t timeout = 30000;
  // Told each origin whose local storage is left out, because its tab did not answer in
  // time; empty: nobody is told.
  std::function<void(const std::string& origin)> on_origin_left_out;
};

// A set of tabs sharing cookies and storage: the browser's default one or a fresh one.
class BrowserContext {
 public:
  using PageHandler = std::function<void(const std::shared_ptr<Page>&)>;

  virtual ~BrowserContext() = default;

  // The open pages in the order they appeared, tabs that do not answer included; absent
  // when the context offers no page list. Waits for nothing.
  virtual std::optional<PageList> pages() = 0;
  // Opens a blank tab in this context and waits until it is attached and set up (never
  // null; TimeoutError when the browser does not get there in time).
  virtual std::shared_ptr<Page> new_page() = 0;
  // Storage state in the established storage-state JSON form ({"cookies", "origins"}): the
  // context's cookies and the local storage of each origin an open page shows. Waits for
  // the cookies and for each page's read; a page that does not answer is left out.
  virtual boost::json::value storage_state() = 0;
  // The same with a needed page and a report of what was left out; a client that cannot
  // tell reads as above.
  virtual boost::json::value storage_state(const StorageStateOptions& options) {
    (void)options;
    return storage_state();
  }

  // Whether on is offered; waits for nothing.
  virtual bool has_on() const { return true; }
  // Adds a handler for every page opened later in this context, raised before the page
  // runs; waits for nothing. Only the "page" event exists; any other name is an Error.
  virtual void on(std::string_view event, PageHandler handler) = 0;

  // The context's cookies as the storage state lists them (its "cookies" entry); reads no
  // page, so a tab that does not answer never holds it up. A client that cannot read them
  // alone takes them from storage_state().
  virtual boost::json::value cookies() {
    boost::json::value state = storage_state();
    const boost::json::object* obj = state.if_object();
    const boost::json::value* list = obj ? obj->if_contains("cookies") : nullptr;
    return list ? *list : boost::json::value(boost::json::array{});
  }

  // Optional: calls on this context and its pages that take no time-out of their own fail
  // with TimeoutError once `ms` milliseconds from now have passed; 0 or less lifts it.
  virtual bool has_set_call_deadline() const { return false; }
  virtual void set_call_deadline(std::int64_t ms) { (void)ms; }
};

// A raw protocol session with the browser target.
class CdpSession {
 public:
  virtual ~CdpSession() = default;
  // Sends one command and waits for its reply, returned as the reply's "result"; an error
  // reply is a ProtocolError with the browser's code and message.
  virtual boost::json::value send(const std::string& method,
                                  const boost::json::object& params = {}) = 0;
};

// One connection to a running browser. Its calls fail with TargetClosedError once the
// connection is gone.
class Browser {
 public:
  virtual ~Browser() = default;
  // The browser's contexts, the default one first; waits for nothing.
  virtual std::vector<std::shared_ptr<BrowserContext>> contexts() = 0;
  // Creates a fresh context, ended with this connection; waits for the browser's answer.
  virtual std::shared_ptr<BrowserContext> new_context() = 0;
  // Attaches a raw session to the browser target; waits for the browser's answer.
  virtual std::shared_ptr<CdpSession> new_browser_cdp_session() = 0;

  // Whether close is offered; waits for nothing.
  virtual bool has_close() const { return true; }
  // Ends this connection to the browser, which keeps running with its tabs; waits a few
  // seconds at most for targets held at their start to be let go. Handlers stop running;
  // the handles then fail with TargetClosedError.
  virtual void close() = 0;

  // Optional: every call on this browser, its contexts, pages and sessions that has no
  // time-out of its own ends by `ms` milliseconds from now and fails with TimeoutError when
  // it has not finished; a navigation or a timed wait given its own time runs it in full.
  // 0 or less lifts it.
  virtual bool has_set_call_deadline() const { return false; }
  virtual void set_call_deadline(std::int64_t ms) { (void)ms; }
};

// How connect_over_cdp connects.
struct ConnectOptions {
  // Milliseconds for the whole connect (endpoint lookup, WebSocket, first commands); 0 or
  // less is the client's default.
  std::int64_t timeout = 30000;
  // The client talks only to the endpoint's own host and port: when its /json/version
  // answer names a WebSocket elsewhere, the path is taken from it and this is told the URL
  // it named; empty: nobody is told.
  std::function<void(const std::string& named_url)> on_other_address;
};

// Connects to browsers of one kind.
class BrowserType {
 public:
  virtual ~BrowserType() = default;
  // Connects to the browser whose DevTools endpoint is `endpoint_url` (http://host:port)
  // and attaches to its open tabs, within the client's default time (30 s). An endpoint
  // that cannot be reached in time, or does not speak the protocol, is an Error.
  virtual std::shared_ptr<Browser> connect_over_cdp(const std::string& endpoint_url) = 0;
  // The same within `options.timeout`; a client without a limit connects as above.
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
  // The Chromium browser type; the same handle every time, never null for a working client.
  virtual std::shared_ptr<BrowserType> chromium() = 0;
};

// What the entry point hands out: start gives the client; stop ends everything the
// client holds (connections), never the browser itself.
class ClientLauncher {
 public:
  virtual ~ClientLauncher() = default;
  // Starts the client (once; later calls give the same one). Waits for nothing.
  virtual std::shared_ptr<Client> start() = 0;
  // Closes every connection the client made (as Browser::close); safe to call twice.
  virtual void stop() = 0;
};

// The entry point (`sync_playwright` in the service's terms).
using ClientFactory = std::function<std::unique_ptr<ClientLauncher>()>;

// One process-wide registered factory; the tool registers the CDP client's at start-up.
void register_client_factory(ClientFactory factory);
// The registered factory, or an empty function when none is registered.
ClientFactory registered_client_factory();

}  // namespace automation
