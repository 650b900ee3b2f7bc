#include "amazon_rufus/cli/messages.hpp"

#include <atomic>

#include "os/environment.hpp"

namespace mervik::cli {
namespace {

std::atomic<Language> g_language{Language::english};

}  // namespace

Language language_from_environment() {
  const std::optional<std::string> locale = os::message_locale();
  return locale && locale->starts_with("zh") ? Language::chinese : Language::english;
}

void set_language(Language language) { g_language.store(language); }

Language language() { return g_language.load(); }

std::string say(std::string_view english, std::string_view chinese) {
  return std::string(language() == Language::chinese ? chinese : english);
}

}  // namespace mervik::cli
