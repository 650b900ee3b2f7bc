#pragma once

// The tool's own lines (usage errors, progress, summaries) in the user's language: Chinese
// under a zh locale, English otherwise. The service's messages are never translated.

#include <string>
#include <string_view>

namespace mervik::cli {

enum class Language { english, chinese };

// The language of the user's message locale (os::message_locale: on POSIX the first set of
// LC_ALL, LC_MESSAGES and LANG).
Language language_from_environment();

// The language used from now on (main_entry sets it once from the environment).
void set_language(Language language);
Language language();

// `english` or `chinese`, by the language in use.
std::string say(std::string_view english, std::string_view chinese);

}  // namespace mervik::cli
