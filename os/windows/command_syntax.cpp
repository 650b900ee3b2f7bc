#include "os/command_syntax.hpp"

namespace os {

CommandSyntax command_syntax() noexcept { return CommandSyntax::windows; }

}  // namespace os
