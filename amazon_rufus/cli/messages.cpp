#include "amazon_rufus/cli/messages.hpp"

#include <atomic>
#include <cstdlib>

namespace mervik::cli {
namespace {

std::atomic<Language> g_language{Language::english};

}  // namespace

Language language_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string_view v(value);
    return v.substr(0, 2) == "zh" ? Language::chinese : Language::english;
  }
  return Language::english;
}

void set_language(Language language) { g_language.store(language); }

Language language() { return g_language.load(); }

std::string say(std::string_view english, std::string_view chinese) {
  return std::string(language() == Language::chinese ? chinese : english);
}

}  // namespace mervik::cli
