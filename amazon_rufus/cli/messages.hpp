#pragma once

// The tool's own lines (usage errors, progress, summaries) in the user's language: Chinese
// under a zh locale, English otherwise. The service's messages are never translated.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "amazon_rufus/services/browser/browser_attach_service.hpp"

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

// The one line that tells the user a notice of the service (no failure), in the language in
// use, without its end of line.
std::string notice_line(const amazon_rufus::services::Notice& notice);

// Prints each notice as one line on `err`; those that only give details need `verbose`.
std::function<void(const amazon_rufus::services::Notice&)> notice_printer(std::ostream& err,
                                                                          bool verbose);

}  // namespace mervik::cli
