/*
 * Turns the raw program arguments into process-wide settings before main, and words the reports
 * printed when the process ends. Start-up stores the program name, fills the shared options object
 * from the command line and configuration file, then sets log level and console format from the
 * resulting verbosity. The reporting functions work from the exception or the listener count at
 * the time of the call.
 */
#include "process.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "console.hpp"
#include "larch/exception.hpp"
#include "larch/log.hpp"
#include "listener.hpp"
#include "options.hpp"

namespace larch::detail {

namespace {

// A function-local static is built on first use, so it is ready however early start-up code asks
// for it.
std::string& storedProgramName() {
  static std::string name = "greeting";
  return name;
}

std::string demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence the deleter std::free.
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}

void applyVerbosity(int verbosity) {
  switch (verbosity) {
    case 0: break;
    case 1: setLogLevel(LogLevel::diagnostic); setConsoleFormat(ConsoleFormat::verbose); break;
    case 2: setLogLevel(LogLevel::debug); setConsoleFormat(ConsoleFormat::verbose); break;
    case 3: setLogLevel(LogLevel::debugV); setConsoleFormat(ConsoleFormat::verbose); break;
    default: setLogLevel(LogLevel::trace); setConsoleFormat(ConsoleFormat::verboseTime); break;
  }
}

}  // namespace

const std::string& programName() noexcept { return storedProgramName(); }

void initializeProcess(int argc, const char* const* argv) {
  if (argc > 0 && argv[0] != nullptr) storedProgramName() = argv[0];
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FrameworkOptions& options = frameworkOptions();
  // If reading throws, the assignment never happens and the options keep their defaults.
  options = readFrameworkOptions(args, findConfigFile());
  applyVerbosity(options.verbosity);
}

// `failure` must not be null, since rethrowing a null exception_ptr is undefined.
std::string failureReport(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return fmt::format("{} raised at {}:{}: {}\n", demangle(typeid(e).name()), e.where().file_name(),
                       e.where().line(), e.what());
  } catch (const std::exception& e) {
    return fmt::format("{} raised at an unknown place: {}\n", demangle(typeid(e).name()), e.what());
  } catch (...) {
    // Names types outside std::exception: `throw 42` reports "int raised at an unknown place".
    const std::type_info* type = abi::__cxa_current_exception_type();
    return fmt::format("{} raised at an unknown place\n", type ? demangle(type->name()) : "unknown failure");
  }
}

void reportActiveHandles() noexcept {
  const std::size_t open = activeListenerCount();
  if (open == 0) return;
  try {
    writeConsole(STDERR_FILENO,
                 fmt::format("Warning: the event driver still holds {} active handle{} at shutdown.\n", open,
                             open == 1 ? "" : "s"));
  } catch (...) {
  }
}

}  // namespace larch::detail
