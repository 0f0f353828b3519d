#pragma once
// Running the application: the option verdict, privilege lowering and the event loop.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace larch {

/// The process's one event loop; every listener and connection runs on it.
boost::asio::io_context& eventLoop();

/// Runs the event loop on the calling thread until `exitEventLoop` or SIGINT/SIGTERM; the
/// signal handlers are installed when the loop starts. Returns the exit status given.
int runEventLoop();

/// Makes `runEventLoop` return `status`; safe to call from any thread.
void exitEventLoop(int status = 0);

/// Gives the verdict on the command line, lowers privileges when run as root, then runs the
/// event loop. With `leftovers`, arguments no option consumed are handed back there instead
/// of being refused. Returns the process's exit status.
int runApplication(std::vector<std::string>* leftovers = nullptr);

}  // namespace larch
