#include "cdp/context.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <set>

#include "automation/errors.hpp"
#include "cdp/browser.hpp"
#include "cdp/protocol.hpp"

namespace cdp {
namespace json = boost::json;
namespace pr = protocol;

namespace {

// Items in Object.keys order; a page whose storage is off limits gives none. Run in a world
// of its own, where the page's scripts cannot have replaced the functions it calls.
constexpr const char* kReadLocalStorage = R"(() => {
  try {
    const s = window.localStorage;
    return { origin: location.origin,
             items: Object.keys(s).map(k => ({ name: k, value: s.getItem(k) })) };
  } catch (e) {
    return { origin: location.origin, items: [] };
  }
})";

// Reading a page's local storage takes moments; a tab that does not answer in this time is
// busy, frozen or held by a dialog, and its origin is left out.
constexpr std::chrono::seconds kReadBound{2};

// Takes the reply's values instead of copying them: thousands of cookies of kilobytes each.
json::object storage_cookie(json::object& c) {
  auto get = [&](std::string_view key, json::value fallback) -> json::value {
    if (json::value* v = c.if_contains(key)) return std::move(*v);
    return fallback;
  };
  json::object out;
  out.reserve(10);
  out["name"] = get("name", "");
  out["value"] = get("value", "");
  out["domain"] = get("domain", "");
  out["path"] = get("path", "/");
  out["expires"] = get("expires", -1);
  out["httpOnly"] = get("httpOnly", false);
  out["secure"] = get("secure", false);
  // The browser leaves sameSite out when Set-Cookie gave none; the browser then treats
  // the cookie as Lax.
  json::value same_site = get("sameSite", "Lax");
  if (!same_site.is_string() || same_site.as_string().empty()) same_site = "Lax";
  out["sameSite"] = same_site;
  if (json::value* pk = c.if_contains("partitionKey")) {
    if (pk->is_object()) {
      json::object& key = pk->as_object();
      if (json::value* site = key.if_contains("topLevelSite")) {
        out["partitionKey"] = std::move(*site);
      }
      if (json::value* anc = key.if_contains("hasCrossSiteAncestor")) {
        out["_crHasCrossSiteAncestor"] = std::move(*anc);
      }
    } else if (pk->is_string()) {
      out["partitionKey"] = std::move(*pk);
    }
  }
  return out;
}

// scheme://host[:port] of an http(s) URL; empty for anything else.
std::string web_origin(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http && u.scheme_id() != boost::urls::scheme::https) {
    return {};
  }
  return std::string(u.scheme()) + "://" + std::string(u.encoded_host_and_port());
}

}  // namespace

CdpContext::CdpContext(std::weak_ptr<CdpBrowser> browser, std::string id)
    : browser_(std::move(browser)), id_(std::move(id)) {}

std::shared_ptr<CdpBrowser> CdpContext::open_browser() const { return CdpBrowser::open(browser_); }

std::optional<automation::PageList> CdpContext::pages() {
  automation::PageList out;
  for (const auto& p : pages_) {
    // A tab that does not answer keeps its place: the user sees it there, and each call on
    // it is bounded.
    if (!p->is_closed()) out.push_back(p);
  }
  return out;
}

void CdpContext::add_page(const std::shared_ptr<CdpPage>& page, bool announce) {
  pages_.push_back(page);
  if (!announce) return;
  auto browser = browser_.lock();
  if (!browser) return;
  Connection* conn = &browser->connection();
  // Raised at attach time, before the page is resumed, so that a handler registered here
  // sees the page's first request.
  conn->post([self = shared_from_this(), page, conn] {
    const auto handlers = self->handlers_;
    for (const auto& h : handlers) {
      if (page->is_closed()) return;
      conn->run_handler([&] { h(page); });
    }
  });
}

void CdpContext::set_call_deadline(std::int64_t ms) {
  if (auto browser = browser_.lock()) browser->set_call_deadline(ms);
}

void CdpContext::remove_page(const CdpPage* page) {
  pages_.erase(
      std::remove_if(pages_.begin(), pages_.end(), [&](const auto& p) { return p.get() == page; }),
      pages_.end());
}

void CdpContext::on(std::string_view event, PageHandler handler) {
  if (event != "page") {
    throw automation::Error("a browser context has no event \"" + std::string(event) + "\"");
  }
  if (handler) handlers_.push_back(std::move(handler));
}

std::shared_ptr<automation::Page> CdpContext::new_page() {
  auto browser = open_browser();
  const auto deadline = browser->connection().default_deadline();
  Connection& conn = browser->connection();
  const Connection::Batched batched(conn);
  // The initial document of a createTarget URL is never reported, so open a blank page.
  json::object params{{"url", "about:blank"}};
  if (!id_.empty()) params["browserContextId"] = id_;
  json::value reply = conn.root()->call(pr::kCreateTarget, std::move(params), deadline);
  std::string target_id;
  if (reply.is_object()) {
    if (auto* t = reply.as_object().if_contains("targetId"); t && t->is_string()) {
      target_id = std::string(t->as_string());
    }
  }
  if (target_id.empty()) throw automation::ProtocolError("Target.createTarget gave no targetId");
  // The attach comes before the reply; wait for it only if the browser reordered them.
  std::shared_ptr<CdpPage> page;
  const bool attached = conn.wait_until(
      [&] { return (page = browser->page_for_target(target_id)) != nullptr; }, deadline);
  if (!attached) throw automation::TimeoutError("the new page " + target_id + " never attached");
  page->note_opened_here();
  if (!conn.wait_until([&] { return page->ready() || page->is_closed(); }, deadline)) {
    throw automation::TimeoutError("the new page " + target_id + " was not set up in time");
  }
  if (page->is_closed()) throw automation::TargetClosedError("the new page closed at once");
  return page;
}

json::value CdpContext::storage_state() { return storage_state(automation::StorageStateOptions{}); }

namespace {

// One origin's items from what kReadLocalStorage returned; false when it is not that shape.
// The items are moved out of `got`, as the cookies are out of theirs: an origin may hold
// megabytes.
bool read_origin(json::value& got, std::string& origin, json::array& local) {
  json::object* o = got.if_object();
  const json::value* ov = o ? o->if_contains("origin") : nullptr;
  json::value* items = o ? o->if_contains("items") : nullptr;
  if (!ov || !ov->is_string() || !items || !items->is_array()) return false;
  origin = std::string(ov->as_string());
  local.reserve(items->as_array().size());
  for (auto& item : items->as_array()) {
    if (!item.is_object()) continue;
    auto& io = item.as_object();
    json::value* n = io.if_contains("name");
    json::value* v = io.if_contains("value");
    if (!n || !n->is_string() || !v || !v->is_string()) continue;
    json::object entry;
    entry.reserve(2);
    entry.emplace("name", std::move(*n));
    entry.emplace("value", std::move(*v));
    local.push_back(std::move(entry));
  }
  return true;
}

// The local storage of a tab the caller needs: waited for until `until`. A navigation
// that replaced the document mid-read is read again; any other failure is the caller's.
json::value read_needed(CdpPage& page, Clock::time_point until) {
  for (int attempt = 1;; ++attempt) {
    try {
      return page.evaluate_until(kReadLocalStorage, until, true, true);
    } catch (const automation::TimeoutError&) {
      throw automation::PageUnresponsiveError("the tab at " + page.url().value_or("") +
                                              " did not hand over its local storage in time "
                                              "(busy, frozen or held by a dialog)");
    } catch (const automation::TargetClosedError&) {
      throw;
    } catch (const automation::ProtocolError&) {
      throw;
    } catch (const automation::Error&) {
      if (attempt == 3 || Clock::now() >= until) throw;
    }
  }
}

// The local storage of any other tab, bounded by kReadBound; absent when the tab did not
// hand it over. A read cut off by the browser going away is a failure, never a smaller
// state.
std::optional<json::value> read_other(CdpBrowser& browser, CdpPage& page) {
  try {
    return page.evaluate_until(kReadLocalStorage, Clock::now() + kReadBound, false, true);
  } catch (const automation::TimeoutError&) {
    browser.ensure_connected();
    page.note_stalled();  // not waited on again
  } catch (const automation::Error&) {
    browser.ensure_connected();  // else navigating or closing
  }
  return std::nullopt;
}

}  // namespace

json::value CdpContext::storage_state(const automation::StorageStateOptions& options) {
  auto browser = open_browser();
  const Connection::Batched batched(browser->connection());

  const auto needed = std::dynamic_pointer_cast<CdpPage>(options.needed_page);
  const auto needed_until =
      Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(options.timeout, 1));
  json::array origins;
  std::set<std::string> seen;
  std::vector<std::string> left_out;  // in page order, each once
  // The needed tab first: time spent on other tabs that do not answer is not taken from it.
  std::vector<std::shared_ptr<CdpPage>> pages;
  pages.reserve(pages_.size());
  for (const auto& page : pages_) {
    if (page == needed) {
      pages.insert(pages.begin(), page);
    } else {
      pages.push_back(page);
    }
  }
  for (const auto& page : pages) {
    if (page->is_closed()) continue;
    const std::string origin = web_origin(page->url().value_or(""));
    if (origin.empty() || seen.count(origin)) continue;
    std::optional<json::value> got =
        page == needed ? read_needed(*page, needed_until) : read_other(*browser, *page);
    if (!got) {
      if (std::find(left_out.begin(), left_out.end(), origin) == left_out.end()) {
        left_out.push_back(origin);
      }
      continue;
    }
    std::string real;
    json::array local;
    if (!read_origin(*got, real, local)) continue;
    if (web_origin(real + "/").empty() || !seen.insert(real).second) continue;
    seen.insert(origin);
    if (local.empty()) continue;
    origins.push_back(json::object{{"origin", real}, {"localStorage", std::move(local)}});
  }
  // The cookies last: a browser that went away during the reads (its tabs then read as
  // closed and are passed over) fails this call, instead of giving a smaller state.
  json::array cookies = std::move(this->cookies().as_array());
  // Reported only now: another tab of the same origin may have been read after all.
  for (const auto& origin : left_out) {
    if (!seen.count(origin) && options.on_origin_left_out) options.on_origin_left_out(origin);
  }
  return json::object{{"cookies", std::move(cookies)}, {"origins", std::move(origins)}};
}

json::value CdpContext::cookies() {
  auto browser = open_browser();
  json::object params;
  if (!id_.empty()) params["browserContextId"] = id_;
  json::value reply = browser->connection().root()->call(pr::kGetCookies, std::move(params));
  json::array cookies;
  if (json::object* r = reply.if_object()) {
    if (json::value* list = r->if_contains("cookies"); list && list->is_array()) {
      cookies.reserve(list->as_array().size());
      for (auto& c : list->as_array()) {
        if (c.is_object()) cookies.push_back(storage_cookie(c.as_object()));
      }
    }
  }
  return cookies;
}

}  // namespace cdp
