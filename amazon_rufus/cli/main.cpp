// mervik: the command-line tool.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "amazon_rufus/cli/commands.hpp"
#include "automation/automation.hpp"
#include "cdp/client.hpp"
#include "os/console.hpp"

int main(int argc, char** argv) {
  try {
    automation::register_client_factory(cdp::client_factory());
    os::prepare_console();
    std::vector<std::string> args = os::program_arguments(argc, argv);
    mervik::cli::Io io{std::cout, std::cerr, os::stderr_is_terminal()};
    return mervik::cli::main_entry(args, io, &cdp::request_interrupt);
  } catch (...) {
    std::fputs("mervik: unexpected failure\n", stderr);
    return 1;
  }
}
