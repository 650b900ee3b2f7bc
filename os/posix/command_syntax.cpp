#include "os/command_syntax.hpp"

namespace os {

CommandSyntax command_syntax() noexcept { return CommandSyntax::posix; }

}  // namespace os
