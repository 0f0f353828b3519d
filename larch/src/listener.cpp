#include "listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "balancer.hpp"
#include "connection.hpp"
#include "larch/exception.hpp"
#include "larch/http_server.hpp"
#include "larch/log.hpp"
#include "larch/runner.hpp"
#include "options.hpp"
#include "task.hpp"

namespace larch {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {
namespace {

std::size_t openListeners = 0;

/// One listening socket and the loop that accepts on it.
struct Listener {
  Listener(asio::io_context& io, std::shared_ptr<ListenerContext> c) : acceptor(io), retry(io), ctx(std::move(c)) {}

  void close() noexcept {
    if (!open) return;
    open = false;
    --openListeners;
    boost::system::error_code ec;
    acceptor.close(ec);
    retry.cancel();
  }

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::shared_ptr<ListenerContext> ctx;
  std::uint16_t port = 0;
  bool open = true;
};

struct ReadableAwaiter {
  tcp::acceptor& acceptor;
  boost::system::error_code ec{};

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    acceptor.async_wait(tcp::acceptor::wait_read, [this, h](const boost::system::error_code& e) {
      ec = e;
      h.resume();
    });
  }
  void await_resume() const noexcept {}
};

struct TimerAwaiter {
  asio::steady_timer& timer;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    timer.async_wait([h](const boost::system::error_code&) { h.resume(); });
  }
  void await_resume() const noexcept {}
};

// A failed accept (out of descriptors, say) pauses the listener this long instead of
// retrying at once, which would spin while the condition lasts.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// How many connections one wake-up accepts before other work gets its turn.
constexpr int acceptBatch = 64;

DetachedTask acceptLoop(std::shared_ptr<Listener> listener) {
  const int fd = listener->acceptor.native_handle();
  for (;;) {
    ReadableAwaiter readable{listener->acceptor};
    co_await readable;
    if (!listener->open) co_return;
    bool pause = false;
    // Take every connection that is waiting, so a burst isn't left in the queue.
    for (int i = 0; i < acceptBatch; ++i) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          logDiagnostic("Failed to accept a connection: {}", std::strerror(errno));
          pause = true;
        }
        break;
      }
      try {
        serveAcceptedSocket(client, *listener->ctx);
      } catch (const std::exception& e) {
        logError("Failed to start serving a connection: {}", e.what());
      }
    }
    if (pause) {
      listener->retry.expires_after(acceptRetryDelay);
      co_await TimerAwaiter{listener->retry};
      if (!listener->open) co_return;
    }
  }
}

bool openListener(Listener& listener, const std::string& address, const HTTPServerSettings& settings) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return false;
  const tcp::endpoint endpoint(ip, settings.port);
  auto& acceptor = listener.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (hasOption(settings.options, HTTPServerOption::reusePort)) {
    const int on = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  listener.port = acceptor.local_endpoint(ec).port();
  return true;
}

}  // namespace

std::size_t activeListenerCount() noexcept { return openListeners; }

}  // namespace detail

struct HTTPListener::State {
  std::vector<std::shared_ptr<detail::Listener>> listeners;
};

namespace {
// Listeners stay open for the life of the process unless stopped, whatever becomes of the
// handle that listenHTTP returned.
std::vector<std::shared_ptr<HTTPListener::State>>& liveListeners() {
  static auto* states = new std::vector<std::shared_ptr<HTTPListener::State>>();
  return *states;
}
}  // namespace

std::vector<std::uint16_t> HTTPListener::ports() const {
  std::vector<std::uint16_t> result;
  if (!state_) return result;
  for (const auto& l : state_->listeners) {
    if (l->open) result.push_back(l->port);
  }
  return result;
}

void HTTPListener::stopListening() {
  if (!state_) return;
  for (const auto& l : state_->listeners) l->close();
  std::erase(liveListeners(), state_);
}

namespace {

/// Opens one listener of `ctx` on `address` and `port`; logs the outcome.
std::shared_ptr<detail::Listener> listenOn(const std::shared_ptr<detail::ListenerContext>& ctx,
                                           const std::string& address, std::uint16_t port) {
  HTTPServerSettings settings = ctx->settings;
  settings.port = port;
  auto listener = std::make_shared<detail::Listener>(eventLoop(), ctx);
  if (!detail::openListener(*listener, address, settings)) {
    logWarn("Failed to listen on {}:{}", address, port);
    return nullptr;
  }
  ++detail::openListeners;
  const bool bracket = address.find(':') != std::string::npos;
  logInfo("Listening for requests on http://{}{}{}:{}/", bracket ? "[" : "", address, bracket ? "]" : "",
          listener->port);
  detail::acceptLoop(listener);
  return listener;
}

}  // namespace

HTTPListener listenHTTP(const HTTPServerSettings& settings, HTTPServerRequestHandler handler) {
  if (settings.useCompressionIfPossible) throw Exception("Response compression is not supported.");
  auto ctx = std::make_shared<detail::ListenerContext>(settings, std::move(handler));
  auto state = std::make_shared<HTTPListener::State>();
  const FrameworkOptions& options = frameworkOptions();
  if (options.distHost && !settings.disableDistHost) {
    // Behind the balancer: one listener on a free loopback port, registered with it.
    if (auto listener = listenOn(ctx, "127.0.0.1", 0)) {
      state->listeners.push_back(listener);
      registerWithBalancer(*options.distHost, options.distPort, settings.hostName, listener->port);
    }
  } else {
    for (const std::string& address : settings.bindAddresses) {
      if (auto listener = listenOn(ctx, address, settings.port)) state->listeners.push_back(std::move(listener));
    }
  }
  if (state->listeners.empty()) {
    throw Exception("Failed to listen for incoming HTTP connections on any of the supplied interfaces.");
  }
  liveListeners().push_back(state);
  HTTPListener result;
  result.state_ = std::move(state);
  return result;
}

HTTPListener listenHTTP(const HTTPServerSettings& settings,
                        void (*handler)(HTTPServerRequest&, HTTPServerResponse&)) {
  return listenHTTP(settings, HTTPServerRequestHandler([handler](HTTPServerRequest& req, HTTPServerResponse& res) {
                      handler(req, res);
                    }));
}

}  // namespace larch
