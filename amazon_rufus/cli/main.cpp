// mervik: the command-line tool.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "amazon_rufus/cli/commands.hpp"
#include "automation/automation.hpp"
#include "cdp/client.hpp"

int main(int argc, char** argv) {
  try {
    automation::register_client_factory(cdp::client_factory());
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    mervik::cli::Io io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    return mervik::cli::main_entry(args, io, &cdp::request_interrupt);
  } catch (...) {
    std::fputs("mervik: unexpected failure\n", stderr);
    return 1;
  }
}
