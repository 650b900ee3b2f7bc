#include "amazon_rufus/cli/countries.hpp"

#include <array>
#include <utility>

namespace mervik::cli {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kSites{{
    {"US", "com"},   {"CA", "ca"},     {"MX", "com.mx"}, {"BR", "com.br"}, {"UK", "co.uk"},
    {"GB", "co.uk"}, {"DE", "de"},     {"FR", "fr"},     {"IT", "it"},     {"ES", "es"},
    {"NL", "nl"},    {"SE", "se"},     {"PL", "pl"},     {"BE", "com.be"}, {"TR", "com.tr"},
    {"AE", "ae"},    {"SA", "sa"},     {"EG", "eg"},     {"IN", "in"},     {"JP", "co.jp"},
    {"SG", "sg"},    {"AU", "com.au"},
}};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<Marketplace> find_marketplace(std::string_view code) {
  while (!code.empty() && is_blank(code.front())) code.remove_prefix(1);
  while (!code.empty() && is_blank(code.back())) code.remove_suffix(1);
  std::string upper;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper.push_back(c);
  }
  for (const auto& [known, tld] : kSites) {
    if (upper == known) {
      return Marketplace{std::string(known), "https://www.amazon." + std::string(tld) + "/"};
    }
  }
  return std::nullopt;
}

std::vector<std::string> known_country_codes() {
  std::vector<std::string> out;
  out.reserve(kSites.size());
  for (const auto& site : kSites) out.emplace_back(site.first);
  return out;
}

std::string product_page_url(const std::string& home_url, const std::string& asin) {
  std::string url = home_url;
  if (url.empty() || url.back() != '/') url.push_back('/');
  return url + "dp/" + asin;
}

bool is_valid_asin(std::string_view asin) {
  if (asin.size() != 10) return false;
  for (char c : asin) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace mervik::cli
