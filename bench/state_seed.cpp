// Fills a browser with a large storage state, for bench/state_bench.sh:
//   state_seed --cdp URL --origin ORIGIN [--cookies N] [--cookie-bytes B] [--storage-bytes S]
// N cookies (default 3000) of B bytes of name and value each (default 4096), spread over
// sites of 150 cookies (the browser keeps at most 180 per site), and S bytes (default
// 10 MiB, the browser's limit per origin, counted as it counts them: two bytes per
// character) of local storage on ORIGIN, in keys of 64 Ki characters. Leaves no tab open.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cdp/browser.hpp"

namespace {

namespace json = boost::json;

constexpr std::int64_t kPerDomain = 150;
constexpr std::int64_t kKeyChars = 64 * 1024;

struct Args {
  std::string cdp;
  std::string origin;
  std::int64_t cookies = 3000;
  std::int64_t cookie_bytes = 4096;
  std::int64_t storage_bytes = 10 * 1024 * 1024;
};

std::int64_t number(const std::string& text) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || n < 0)
    throw std::invalid_argument("bad number " + text);
  return n;
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--cdp") {
      a.cdp = value;
    } else if (name == "--origin") {
      a.origin = value;
    } else if (name == "--cookies") {
      a.cookies = number(value);
    } else if (name == "--cookie-bytes") {
      a.cookie_bytes = number(value);
    } else if (name == "--storage-bytes") {
      a.storage_bytes = number(value);
    } else {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
  }
  if (a.cdp.empty() || a.origin.empty())
    throw std::invalid_argument("--cdp and --origin are required");
  if (a.cookie_bytes < 16) throw std::invalid_argument("--cookie-bytes is at least 16");
  return a;
}

void seed_cookies(automation::Browser& browser, const Args& a) {
  auto session = browser.new_browser_cdp_session();
  json::array batch;
  auto flush = [&] {
    if (batch.empty()) return;
    session->send("Storage.setCookies", {{"cookies", std::move(batch)}});
    batch = {};
  };
  for (std::int64_t i = 0; i < a.cookies; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "c%05lld", static_cast<long long>(i));
    const std::string value(
        static_cast<std::size_t>(a.cookie_bytes) - std::string_view(name).size(),
        static_cast<char>('a' + i % 26));
    batch.push_back(json::object{{"name", name},
                                 {"value", value},
                                 {"domain", "bench" + std::to_string(i / kPerDomain) + ".test"},
                                 {"path", "/"},
                                 {"expires", 4102444800}});
    if (batch.size() == 100) flush();
  }
  flush();
}

void seed_local_storage(automation::Browser& browser, const Args& a) {
  auto context = browser.contexts().front();
  auto page = context->new_page();
  page->goto_(a.origin + "/");
  // Key and value count towards the limit; the keys are short.
  const std::int64_t chars = a.storage_bytes / 2;
  const std::int64_t keys = chars / (kKeyChars + 8);
  page->evaluate("() => { localStorage.clear(); const v = 'x'.repeat(" + std::to_string(kKeyChars) +
                 "); for (let i = 0; i < " + std::to_string(keys) +
                 "; i++) localStorage.setItem('k' + String(i).padStart(7, '0'), v); "
                 "return localStorage.length; }");
  if (auto* p = dynamic_cast<cdp::CdpPage*>(page.get())) p->close();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args args = parse_args(argc, argv);
    auto browser = cdp::CdpBrowser::connect(args.cdp);
    seed_cookies(*browser, args);
    seed_local_storage(*browser, args);
    browser->close();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "state_seed: %s\n", e.what());
    return 1;
  }
}
