// The process entry: the framework initialises before main, and a failure that leaves main
// or that initialisation ends the process with a report and status 1, never an abort.

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "console.hpp"
#include "process.hpp"

namespace {

[[noreturn]] void reportAndExit() {
  if (const std::exception_ptr failure = std::current_exception()) {
    larch::writeConsole(STDERR_FILENO, larch::detail::failureReport(failure));
  } else {
    larch::writeConsole(STDERR_FILENO, "Terminated without an active failure.\n");
  }
  std::exit(1);
}

// glibc passes the program's arguments to initialisers in .init_array.
void initialize(int argc, char** argv, char**) {
  std::set_terminate(reportAndExit);
  std::atexit(larch::detail::reportActiveHandles);
  try {
    larch::detail::initializeProcess(argc, argv);
  } catch (...) {
    reportAndExit();
  }
}

[[gnu::used, gnu::section(".init_array")]] void (*const initializeEntry)(int, char**, char**) = initialize;

}  // namespace
