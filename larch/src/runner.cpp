/*
 * Runs the process's event loop and turns the way it ended into an exit status. `runApplication`
 * first deals with leftover options and the help request, then lowers privileges and blocks in
 * `runEventLoop`. The loop ends on SIGINT, SIGTERM or a call to `exitEventLoop`, and `exitStatus`
 * carries the result from the handler that stopped it to the return value.
 */
#include "larch/runner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "console.hpp"
#include "larch/log.hpp"
#include "options.hpp"
#include "privileges.hpp"
#include "process.hpp"

namespace larch {

namespace {
int exitStatus = 0;
}

boost::asio::io_context& eventLoop() {
  // Never destroyed: connections still suspended at exit keep pointers into it.
  static auto* loop = new boost::asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  return *loop;
}

void exitEventLoop(int status) {
  // Posted, so that the status is set on the loop's own thread. A call made before the loop runs
  // stays queued and takes effect once it does, after `exitStatus` has been cleared.
  boost::asio::post(eventLoop(), [status] {
    exitStatus = status;
    eventLoop().stop();
  });
}

int runEventLoop() {
  auto& loop = eventLoop();
  exitStatus = 0;

  boost::asio::signal_set stopSignals(loop, SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> onStop =
      [&](const boost::system::error_code& ec, int signal) {
        // Destroying the signal set cancels the wait, and that handler may run only in a later
        // loop run. It must return before touching the captured locals, which are gone by then.
        if (ec) return;
        logInfo("Received signal {}. Shutting down.", signal);
        exitStatus = 0;
        loop.stop();
      };
  stopSignals.async_wait(onStop);

  // SIGPIPE is caught and ignored; a broken connection shows up as a failed write instead.
  boost::asio::signal_set pipeSignal(loop, SIGPIPE);
  std::function<void(const boost::system::error_code&, int)> onPipe =
      [&](const boost::system::error_code& ec, int) {
        // One wait reports one signal, so the handler arms itself again.
        if (!ec) pipeSignal.async_wait(onPipe);
      };
  pipeSignal.async_wait(onPipe);

  // Clears the stopped state of an earlier run; without it `run` would return at once.
  loop.restart();
  loop.run();
  return exitStatus;
}

int runApplication(std::vector<std::string>* leftovers) {
  FrameworkOptions& options = frameworkOptions();
  if (leftovers != nullptr) {
    *leftovers = std::move(options.leftovers);
    // A moved-from vector has no specified content, so it is emptied explicitly.
    options.leftovers.clear();
  } else if (!options.leftovers.empty()) {
    logError("Unrecognized command line option: {}\n", options.leftovers.front());
    writeConsole(1, helpScreen(detail::programName()));
    logDiagnostic("Error processing command line: {}", "Unrecognized command line option.");
    return 1;
  }
  if (options.help) {
    writeConsole(1, helpScreen(detail::programName()));
    return 0;
  }

  lowerPrivileges(options.user, options.group);

  logDiagnostic("Running event loop...");
  const int status = runEventLoop();
  logDiagnostic("Event loop exited with status {}.", status);
  return status;
}

}  // namespace larch
