#pragma once

// The line printed after a failure's message: what most likely happened and the command to
// run next, carrying the options the user gave, in the tool's language.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "amazon_rufus/cli/command_line.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "os/command_syntax.hpp"

namespace mervik::cli {

// What the tool found out around a failure, beyond the error itself.
struct FailureFacts {
  // The browser this command started, when it started one.
  std::optional<std::int64_t> launched_pid;
  // Whether the command ended that browser again (its close rule applied, and it could not
  // be closed over CDP).
  bool launched_ended = false;
  // The browser executable the launch used or would use, and one found on its own (for a
  // --chrome-path that names nothing); empty when unknown.
  std::string browser_executable;
  std::string found_browser;
  std::string profile_dir;  // the owned profile of the port
  bool superuser = false;
  // How the commands in the hint are written.
  os::CommandSyntax syntax = os::command_syntax();
  // What answers at the CDP URL after a failed attach or a lost browser.
  enum class Endpoint {
    not_asked,
    nothing,
    silent,
    devtools,
    other
  } endpoint = Endpoint::not_asked;
};

// Looks up what the hint for `error` needs: the launch's facts from `service`, and, when the
// attach failed or the browser was lost, what answers at the endpoint now (one short GET).
FailureFacts gather_failure_facts(const std::exception_ptr& error, const Invocation& inv,
                                  amazon_rufus::services::BrowserAttachService& service);

// `text` as one word for the platform's shells, quoted only when it needs to be.
std::string shell_word(const std::string& text, os::CommandSyntax syntax = os::command_syntax());

// `mervik amazon-rufus TARGET ...` as the next command to run after `inv`: its country and
// ASIN (or "<ASIN>"), and the options the user typed (not those from the environment) that
// TARGET takes, quoted for the platform's shells where needed.
std::string next_command(const Invocation& inv, Command target,
                         os::CommandSyntax syntax = os::command_syntax());

// The hint line for `error` (without a newline), or empty when there is none.
std::string hint_for(const std::exception_ptr& error, const Invocation& inv,
                     const FailureFacts& facts);

}  // namespace mervik::cli
