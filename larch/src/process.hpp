#pragma once
// The process as the framework sees it: start-up, failure reports, termination.

#include <exception>
#include <string>

namespace larch::detail {

/// The program's name as it was started (argv[0]).
const std::string& programName() noexcept;

/// Start-up initialisation, before main: reads the command line and the configuration file
/// and sets the console's level and format. Throws on a bad option or configuration file.
void initializeProcess(int argc, const char* const* argv);

/// The failure report for `failure`: its kind and where it was raised, ": ", its message.
std::string failureReport(const std::exception_ptr& failure);

/// At termination: notes on standard error that listeners are still open, if any are.
void reportActiveHandles() noexcept;

}  // namespace larch::detail
