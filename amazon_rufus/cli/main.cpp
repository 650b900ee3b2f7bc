// mervik: the command-line tool.

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "amazon_rufus/cli/commands.hpp"
#include "automation/automation.hpp"
#include "cdp/client.hpp"
#include "os/console.hpp"
#include "os/files.hpp"
#include "os/memory.hpp"

int main(int argc, char** argv) {
  os::guard_standard_streams();
  os::return_large_blocks_when_freed();
  try {
    automation::register_client_factory(cdp::client_factory());
    os::prepare_console();
    std::vector<std::string> args = os::program_arguments(argc, argv);
    mervik::cli::StdoutBuffer out_buffer;
    std::ostream out(&out_buffer);
    out.exceptions(std::ios::badbit);  // a failed write reaches the tool as an exception
    std::ostream err(&os::standard_error_buffer());
    mervik::cli::Io io{out, err, os::stderr_is_terminal(), &os::stdout_writable, &os::close_stdout};
    // The stop handlers record the request; the client's blocked call looks at it.
    return mervik::cli::main_entry(args, io, nullptr);
  } catch (...) {
    std::ostream(&os::standard_error_buffer()) << "mervik: unexpected failure\n" << std::flush;
    return 1;
  }
}
