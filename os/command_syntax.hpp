#pragma once

// How users of this platform type commands, for text the tool shows them to run.

namespace os {

enum class CommandSyntax {
  posix,    // a POSIX shell: words quoted with '...'
  windows,  // cmd or PowerShell: arguments split as CommandLineToArgvW reads them
};

// The syntax of the shells on this platform.
CommandSyntax command_syntax() noexcept;

}  // namespace os
