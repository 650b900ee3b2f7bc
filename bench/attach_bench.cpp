// The attach workload through our CDP client, for timing and resource comparisons.
//   attach_bench --cdp URL --mode full|bare --timeout-ms N [--page URL]
// full: connect, take the first context, open a page, listen for requests, go to --page
// (until DOMContentLoaded), wait for the first Rufus streaming request, read the storage
// state, close the page, disconnect. bare: connect, list the pages, disconnect.
// Prints one JSON line. Every t_* is the duration of that step in monotonic milliseconds,
// except t_capture (from navigation start to the request event) and t_total (the whole
// run). The browser is never closed.

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "automation/automation.hpp"
#include "cdp/browser.hpp"
#include "cdp/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = boost::json;

constexpr std::string_view kStreamingPath = "/rufus/cl/streaming";

struct Args {
  std::string cdp;
  std::string mode = "full";
  std::string page;
  std::int64_t timeout_ms = 30000;
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + std::string(name));
    const std::string value = argv[++i];
    if (name == "--cdp") {
      a.cdp = value;
    } else if (name == "--mode") {
      a.mode = value;
    } else if (name == "--page") {
      a.page = value;
    } else if (name == "--timeout-ms") {
      char* end = nullptr;
      a.timeout_ms = std::strtoll(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || a.timeout_ms <= 0) {
        throw std::invalid_argument("bad --timeout-ms: " + value);
      }
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  if (a.cdp.empty()) throw std::invalid_argument("--cdp is required");
  if (a.mode != "full" && a.mode != "bare") throw std::invalid_argument("--mode is full or bare");
  if (a.mode == "full" && a.page.empty()) {
    throw std::invalid_argument("--page is required in full mode");
  }
  return a;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::round<std::chrono::microseconds>(to - from).count() / 1000.0;
}

// Durations between successive marks.
class Marks {
 public:
  double next() {
    const auto now = Clock::now();
    const double d = ms_between(last_, now);
    last_ = now;
    return d;
  }

 private:
  Clock::time_point last_ = Clock::now();
};

// Like json::serialize, but durations read as plain decimals ("12.345", not "1.2345E1").
void write_json(std::ostream& os, const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.3f", v.get_double());
      os << buf;
      return;
    }
    case json::kind::object: {
      os << '{';
      bool first = true;
      for (const auto& [key, value] : v.get_object()) {
        if (!first) os << ',';
        first = false;
        os << json::serialize(json::string(key)) << ':';
        write_json(os, value);
      }
      os << '}';
      return;
    }
    case json::kind::array: {
      os << '[';
      bool first = true;
      for (const auto& value : v.get_array()) {
        if (!first) os << ',';
        first = false;
        write_json(os, value);
      }
      os << ']';
      return;
    }
    default:
      os << json::serialize(v);
  }
}

json::object summarize_state(const json::value& state) {
  json::object out;
  std::int64_t n = 0;
  bool at_main = false, sso = false;
  if (const auto* obj = state.if_object()) {
    if (const auto* cookies = obj->if_contains("cookies"); cookies && cookies->is_array()) {
      for (const auto& c : cookies->get_array()) {
        ++n;
        const auto* co = c.if_object();
        const auto* name = co ? co->if_contains("name") : nullptr;
        if (!name || !name->is_string()) continue;
        at_main = at_main || name->get_string() == "at-main";
        sso = sso || name->get_string() == "sso-state-main";
      }
    }
  }
  json::array origins;
  if (const auto* obj = state.if_object()) {
    if (const auto* list = obj->if_contains("origins"); list && list->is_array()) {
      for (const auto& o : list->get_array()) {
        const auto* oo = o.if_object();
        if (!oo) continue;
        json::array keys;
        if (const auto* ls = oo->if_contains("localStorage"); ls && ls->is_array()) {
          for (const auto& e : ls->get_array()) {
            if (const auto* eo = e.if_object(); eo && eo->contains("name")) {
              keys.push_back(eo->at("name"));
            }
          }
        }
        json::object entry;
        entry["origin"] = oo->contains("origin") ? oo->at("origin") : json::value(nullptr);
        entry["keys"] = std::move(keys);
        origins.push_back(std::move(entry));
      }
    }
  }
  out["cookies"] = n;
  out["has_at_main"] = at_main;
  out["has_sso_state"] = sso;
  out["origins"] = std::move(origins);
  return out;
}

json::object capture_of(const std::shared_ptr<automation::Request>& request) {
  json::object out;
  out["url"] = request->url().value_or("");
  const auto* cdp_request = dynamic_cast<const cdp::CdpRequest*>(request.get());
  out["method"] = cdp_request ? cdp_request->method().value_or("") : std::string();
  json::object headers;
  if (auto h = request->headers()) {
    for (const auto& [name, value] : *h) headers[name] = value;
  }
  out["headers"] = std::move(headers);
  if (auto body = request->post_data()) {
    out["post_data"] = *body;
  } else {
    out["post_data"] = nullptr;
  }
  out["post_source"] = cdp_request ? cdp_request->post_source() : std::string();
  return out;
}

void run_full(const Args& args, automation::Browser& browser, json::object& out, Marks& marks) {
  auto contexts = browser.contexts();
  auto context = contexts.empty() ? browser.new_context() : contexts.front();
  auto page = context->new_page();
  out["t_newpage"] = marks.next();

  std::int64_t events = 0;
  std::shared_ptr<automation::Request> seed;
  Clock::time_point seed_at{};
  page->on("request", [&](const std::shared_ptr<automation::Request>& request) {
    ++events;
    if (seed) return;
    const auto url = request->url();
    if (!url || url->find(kStreamingPath) == std::string::npos) return;
    seed_at = Clock::now();
    seed = request;
  });

  auto* cdp_page = dynamic_cast<cdp::CdpPage*>(page.get());
  if (!cdp_page) throw std::runtime_error("the client's page cannot be closed");
  try {
    const auto nav_start = Clock::now();
    const auto deadline = nav_start + std::chrono::milliseconds(args.timeout_ms);
    page->goto_(args.page, {.wait_until = "domcontentloaded", .timeout = args.timeout_ms});
    out["t_goto"] = marks.next();

    // Short pumping steps: the handler ends the wait as soon as the event has arrived.
    while (!seed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw std::runtime_error("no streaming request within the time-out");
      page->wait_for_timeout(std::min<std::int64_t>(left.count(), 2));
    }
    out["capture"] = capture_of(seed);
    out["t_capture"] = ms_between(nav_start, seed_at);
    marks.next();

    out["state"] = summarize_state(context->storage_state());
    out["t_state"] = marks.next();
  } catch (...) {
    out["n_request_events"] = events;
    try {
      cdp_page->close();  // leave no tab of ours behind
    } catch (...) {
    }
    throw;
  }
  cdp_page->close();
  out["t_close"] = marks.next();
  out["n_request_events"] = events;
}

void run_bare(automation::Browser& browser, json::object& out, Marks& marks) {
  std::int64_t n = 0;
  for (const auto& context : browser.contexts()) {
    if (auto pages = context->pages()) n += static_cast<std::int64_t>(pages->size());
  }
  out["n_pages"] = n;
  out["t_list"] = marks.next();
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  json::object out;
  out["client"] = "mervik";
  out["ok"] = false;
  out["error"] = nullptr;
  out["t_load"] = 0.0;  // linked in: nothing to load
  int code = 0;
  Args args;
  try {
    args = parse_args(argc, argv);
  } catch (const std::exception& e) {
    out["error"] = e.what();
    std::cerr << "usage: attach_bench --cdp URL --mode full|bare --timeout-ms N [--page URL]\n";
    write_json(std::cout, out);
    std::cout << std::endl;
    return 2;
  }
  try {
    out["mode"] = args.mode;
    Marks marks;
    auto launcher = cdp::client_factory()();
    auto client = launcher->start();
    std::shared_ptr<automation::Browser> browser;
    try {
      browser = client->chromium()->connect_over_cdp(args.cdp);
      out["t_connect"] = marks.next();
      if (args.mode == "full") {
        run_full(args, *browser, out, marks);
      } else {
        run_bare(*browser, out, marks);
      }
    } catch (...) {
      try {
        if (browser) browser->close();
        launcher->stop();
      } catch (...) {
      }
      throw;
    }
    browser->close();
    launcher->stop();
    out["t_disconnect"] = marks.next();
    out["ok"] = true;
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
    out["error"] = message;
    code = 1;
  }
  out["t_total"] = ms_between(start, Clock::now());
  write_json(std::cout, out);
  std::cout << std::endl;
  return code;
}
