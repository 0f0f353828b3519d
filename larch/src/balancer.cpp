#include "balancer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "larch/exception.hpp"
#include "larch/log.hpp"

namespace larch {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto exchangeTimeout = std::chrono::seconds(5);
// An answer to one of our commands is a line or two; anything near this is not the Runtime API.
constexpr std::size_t maxAnswerSize = 64 * 1024;

std::string balancerName(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Proxy and server names go verbatim into a command line of the Runtime API, so anything that
// could end the line or start another argument must not get through.
bool isValidProxyName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string_view trimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  return text;
}

// One command per connection: without "prompt" the Runtime API closes the connection after its
// answer, so the end of the answer is the end of the stream and needs no guessing at framing.
class RuntimeApiExchange {
 public:
  RuntimeApiExchange(asio::io_context& io, const tcp::resolver::results_type& endpoints, std::string balancer)
      : io_(io), endpoints_(endpoints), balancer_(std::move(balancer)) {}

  /// Sends `command` (without its line end) on a fresh connection and returns the whole answer.
  std::string send(const std::string& command) {
    tcp::socket socket(io_);

    std::optional<boost::system::error_code> connected;
    asio::async_connect(socket, endpoints_,
                        [&](const boost::system::error_code& error, const tcp::endpoint&) { connected = error; });
    if (!await(socket, connected))
      throw Exception(fmt::format("Failed to connect to load balancer {}: no connection within {} s", balancer_,
                                  exchangeTimeout.count()));
    if (*connected)
      throw Exception(fmt::format("Failed to connect to load balancer {}: {}", balancer_, connected->message()));

    std::string request = command + '\n';
    std::string answer;
    std::optional<boost::system::error_code> written;
    std::optional<boost::system::error_code> read;
    asio::async_write(socket, asio::buffer(request),
                      [&](const boost::system::error_code& error, std::size_t) { written = error; });
    asio::async_read(socket, asio::dynamic_buffer(answer, maxAnswerSize),
                     [&](const boost::system::error_code& error, std::size_t) { read = error; });
    if (!await(socket, read))
      throw Exception(fmt::format("Load balancer {} did not answer \"{}\" within {} s", balancer_, command,
                                  exchangeTimeout.count()));
    if (written && *written)
      throw Exception(fmt::format("Failed to send \"{}\" to load balancer {}: {}", command, balancer_,
                                  written->message()));
    if (*read && *read != asio::error::eof)
      throw Exception(fmt::format("Failed to read the answer of load balancer {} to \"{}\": {}", balancer_, command,
                                  read->message()));
    logDiagnostic("Load balancer {} answered \"{}\" with \"{}\"", balancer_, command, trimEnd(answer));
    return answer;
  }

 private:
  // Runs the loop until `done` is set or the time-out passes; on time-out closes the socket so
  // that the pending operations end before the caller's state goes out of scope.
  bool await(tcp::socket& socket, const std::optional<boost::system::error_code>& done) {
    io_.restart();
    io_.run_for(exchangeTimeout);
    if (done) return true;
    boost::system::error_code ignored;
    socket.close(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context& io_;
  const tcp::resolver::results_type& endpoints_;
  std::string balancer_;
};

}  // namespace

void registerWithBalancer(const std::string& host, std::uint16_t port, const std::string& backend,
                          std::uint16_t localPort) {
  const std::string balancer = balancerName(host, port);
  const std::string backendName = backend.empty() ? std::string("default") : backend;
  if (!isValidProxyName(backendName))
    throw Exception(fmt::format("Can't register with load balancer {}: invalid backend name \"{}\"", balancer,
                                backendName));
  const std::string server = fmt::format("{}/larch-{}", backendName, localPort);

  // A private loop: this runs before the framework's event loop exists.
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code error;
  const auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (error)
    throw Exception(fmt::format("Failed to connect to load balancer {}: {}", balancer, error.message()));
  RuntimeApiExchange exchange(io, endpoints, balancer);

  const std::string add = fmt::format("add server {} 127.0.0.1:{}", server, localPort);
  const std::string added = exchange.send(add);
  if (trimEnd(added) != "New server registered.")
    throw Exception(fmt::format("Load balancer {} refused \"{}\": \"{}\"", balancer, add, trimEnd(added)));

  // A dynamic server starts in maintenance; success of this command is an empty answer.
  const std::string enable = fmt::format("enable server {}", server);
  const std::string enabled = exchange.send(enable);
  if (!trimEnd(enabled).empty())
    throw Exception(fmt::format("Load balancer {} refused \"{}\": \"{}\"", balancer, enable, trimEnd(enabled)));

  logDiagnostic("Registered 127.0.0.1:{} as server {} with load balancer {}", localPort, server, balancer);
}

}  // namespace larch
