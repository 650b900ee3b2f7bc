#include <algorithm>
#include <array>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "amazon_rufus/services/browser/text.hpp"

namespace amazon_rufus::services {
namespace {

constexpr std::array<std::string_view, 2> kLoginCookieNames = {"sso-state-main", "at-main"};

// Phrases of the account area that invite the user to sign in, lower-case.
constexpr std::array<std::string_view, 16> kSignedOutMarkers = {
    "sign in",       "signin",         "log in",    "login",        "identifícate", "identificate",
    "identificarse", "iniciar sesión", "登录",      "登入",         "サインイン",   "ログイン",
    "anmelden",      "einloggen",      "connexion", "se connecter",
};

// How long one tab's account area may take to read; a tab that takes longer is busy.
constexpr std::int64_t kAccountReadMs = 1000;

// The account area's text, or '' when the page has none.
constexpr const char* kAccountNavScript = R"(
        () => {
            const node = document.querySelector('#nav-tools');
            return node ? node.textContent : '';
        }
        )";

// A JSON value read as text: strings as they are, null/false/0/"" as empty, anything
// else in its JSON form.
std::string as_text(const boost::json::value* v) {
  if (v == nullptr) return "";
  switch (v->kind()) {
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::null:
      return "";
    case boost::json::kind::bool_:
      return v->get_bool() ? "true" : "";
    case boost::json::kind::int64:
      return v->get_int64() == 0 ? "" : std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return v->get_uint64() == 0 ? "" : std::to_string(v->get_uint64());
    case boost::json::kind::double_:
      return v->get_double() == 0.0 ? "" : boost::json::serialize(*v);
    case boost::json::kind::array:
      return v->get_array().empty() ? "" : boost::json::serialize(*v);
    case boost::json::kind::object:
      return v->get_object().empty() ? "" : boost::json::serialize(*v);
  }
  return "";
}

// The host name the way a browser's address bar would show it: no user information, no
// port, no IPv6 brackets, lower-case; empty when the URL names no host.
std::string host_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    // Only the authority matters here: a path or query that is not strictly valid (a
    // blank, a "|") must not hide the host.
    const auto start = url.find("//");
    if (start == std::string::npos) return "";
    parsed = boost::urls::parse_uri_reference(
        std::string_view(url).substr(0, url.find_first_of("/?#", start + 2)));
  }
  if (!parsed || !parsed->has_authority()) return "";
  return text::to_lower(parsed->host_address());
}

bool cookie_matches_host(const boost::json::object& cookie, const std::string& host) {
  std::string name = text::trim_lower(as_text(cookie.if_contains("name")));
  if (std::find(kLoginCookieNames.begin(), kLoginCookieNames.end(), name) ==
      kLoginCookieNames.end()) {
    return false;
  }
  std::string domain = text::trim_lower(as_text(cookie.if_contains("domain")));
  domain.erase(0, domain.find_first_not_of('.'));
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool BrowserAttachService::_is_marketplace_logged_in(
    const std::shared_ptr<automation::BrowserContext>& context, const automation::PageList& pages,
    const std::string& marketplace_url) {
  if (_has_marketplace_login_cookie(context, marketplace_url)) return true;
  for (const auto& page : pages) {
    std::string nav_text = _read_account_nav_text(page);
    if (nav_text.empty()) continue;
    if (!_looks_like_signed_out_text(text::trim_lower(nav_text))) return true;
  }
  return false;
}

bool BrowserAttachService::_has_marketplace_login_cookie(
    const std::shared_ptr<automation::BrowserContext>& context,
    const std::string& marketplace_url) {
  const std::string host = host_of(marketplace_url);
  // The cookies alone: a tab that does not answer must not hold up the check.
  const boost::json::value cookies_value = context->cookies();
  const auto* cookies = cookies_value.if_array();
  if (cookies == nullptr) return false;
  for (const auto& entry : *cookies) {
    const auto* cookie = entry.if_object();
    if (cookie != nullptr && cookie_matches_host(*cookie, host)) return true;
  }
  return false;
}

bool BrowserAttachService::_is_marketplace_login_cookie(const boost::json::object& cookie,
                                                        const std::string& marketplace_url) const {
  return cookie_matches_host(cookie, host_of(marketplace_url));
}

std::string BrowserAttachService::_read_account_nav_text(
    const std::shared_ptr<automation::Page>& page) {
  if (!page || !page->has_evaluate()) return "";
  boost::json::value result;
  try {
    // Bounded: a busy tab reads as empty for this pass and is not waited on again until it
    // answers, so it cannot hide a sign-in in another tab.
    result = page->evaluate_within(kAccountNavScript, kAccountReadMs);
  } catch (const automation::InterruptedError&) {
    throw;  // the user asked to stop: not a page without an account area
  } catch (...) {
    // A page that is navigating or closing has no account area to read right now.
    return "";
  }
  return as_text(&result);
}

bool BrowserAttachService::_looks_like_signed_out_text(std::string_view text) const {
  return std::any_of(kSignedOutMarkers.begin(), kSignedOutMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != text.npos; });
}

}  // namespace amazon_rufus::services
