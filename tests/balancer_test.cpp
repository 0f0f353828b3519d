// Registration with a real HAProxy, started by the test on free loopback ports.

#include "balancer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "larch/exception.hpp"
#include "support/e2e.hpp"
#include "support/haproxy.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing_support::freePort;
using testing_support::HAProxy;
using testing_support::runtimeCommand;

const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");

// Reads until the peer closes. The end of the stream arrives as an error and is dropped, as is any
// other error, so the caller gets whatever came before and has to judge it.
std::string readAll(tcp::socket& socket) {
  std::string data;
  boost::system::error_code error;
  asio::read(socket, asio::dynamic_buffer(data), error);
  return data;
}

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" doesn't contain \"" << part << "\"";
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }

// The message of the larch::Exception that `call` throws, or a test failure when it throws none.
template <class Call>
std::string failureOf(Call call) {
  // Only `larch::Exception` is caught; another type escapes and fails the test in GoogleTest. When
  // nothing is thrown the failure isn't fatal and the empty result makes the caller's checks on
  // the message fail as well.
  try {
    call();
  } catch (const larch::Exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no larch::Exception thrown";
  return {};
}

// One HAProxy serves the whole suite, so servers registered by one test are still there in the
// next. Tests keep apart by registering different ports, which end up in the server names.
class BalancerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ports picked as free stay this process's own while HAProxy binds them; where a private
    // network can't be had, the tests still run on the shared loopback.
    testing_support::enterPrivateNetwork();
    // The text adds two backends: "default", which takes the registrations, and "static", whose
    // `static-rr` balancing makes HAProxy refuse servers added at run time.
    haproxy = new HAProxy(R"(backend default
backend static
    balance static-rr)");
  }
  static void TearDownTestSuite() {
    delete haproxy;
    haproxy = nullptr;
  }

  // The address as error messages are expected to spell it.
  static std::string balancer() { return fmt::format("127.0.0.1:{}", haproxy->apiPort()); }

  static HAProxy* haproxy;
};

HAProxy* BalancerTest::haproxy = nullptr;

TEST_F(BalancerTest, RequestThroughFrontendReachesRegisteredServer) {
  // A one-shot HTTP server on its own thread; run asynchronously so that the test can stop it
  // when the request never arrives, instead of hanging in accept.
  asio::io_context serverIo;
  // Port 0 lets the kernel choose. The acceptor listens from here on, before the port is
  // registered, so HAProxy can connect as soon as it knows the server.
  tcp::acceptor acceptor(serverIo, tcp::endpoint(loopback, 0));
  const std::uint16_t serverPort = acceptor.local_endpoint().port();
  const std::string body = fmt::format("served on {}", serverPort);
  const std::string reply =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
  // `connection`, `requestSeen` and `reply` are used by the pending operations on the server
  // thread, so they have to live until it is joined.
  tcp::socket connection(serverIo);
  std::string requestSeen;
  acceptor.async_accept(connection, [&](const boost::system::error_code& error) {
    if (error) return;
    asio::async_read_until(connection, asio::dynamic_buffer(requestSeen), "\r\n\r\n",
                           [&](const boost::system::error_code& error, std::size_t) {
                             // No operation follows the write, so `run` returns by itself once the
                             // reply is out.
                             if (!error) asio::async_write(connection, asio::buffer(reply), [](auto&&...) {});
                           });
  });
  std::thread server([&] { serverIo.run(); });

  larch::registerWithBalancer("127.0.0.1", haproxy->apiPort(), "default", serverPort);

  asio::io_context clientIo;
  tcp::socket client(clientIo);
  client.connect(tcp::endpoint(loopback, haproxy->frontendPort()));
  asio::write(client, asio::buffer(std::string("GET /probe HTTP/1.1\r\nHost: example\r\nConnection: close\r\n\r\n")));
  // The request asks for "Connection: close", so the read ends when HAProxy closes its side after
  // the response.
  const std::string response = readAll(client);
  // Stopping comes before joining: if no request arrived, the accept is still pending and `join`
  // would wait for ever. `requestSeen` is read only after the join, when the server thread can't
  // write to it any more.
  serverIo.stop();
  server.join();

  EXPECT_TRUE(startsWith(response, "HTTP/1.1 200")) << response;
  EXPECT_TRUE(contains(response, "\r\n\r\n" + body));
  EXPECT_TRUE(startsWith(requestSeen, "GET /probe HTTP/1.1\r\n")) << requestSeen;
}

TEST_F(BalancerTest, EmptyBackendMeansDefaultAndServerIsEnabled) {
  const std::uint16_t port = freePort();
  // The backend name is empty here, while the lookup below asks for "default" by name.
  larch::registerWithBalancer("127.0.0.1", haproxy->apiPort(), "", port);

  // Fields: be_id be_name srv_id srv_name srv_addr srv_op_state srv_admin_state ...
  const std::string state = runtimeCommand(haproxy->apiPort(), "show servers state default");
  // The name a registration gets: port 8081, say, becomes "larch-8081".
  const std::string name = fmt::format("larch-{}", port);
  std::istringstream lines(state);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string beId, beName, srvId, srvName, addr, opState, adminState;
    fields >> beId >> beName >> srvId >> srvName >> addr >> opState >> adminState;
    // Also passes over the version and column lines of the answer, as their fourth word isn't the
    // name looked for.
    if (srvName != name) continue;
    found = true;
    EXPECT_EQ(addr, "127.0.0.1");
    // An admin state of 0 means that no maintenance or drain flag is set. Servers added at run
    // time start in maintenance, so registering must also enable them.
    EXPECT_EQ(adminState, "0") << "server left in maintenance: " << line;
  }
  // Without this the test would pass when the server isn't listed at all.
  EXPECT_TRUE(found) << state;
}

TEST_F(BalancerTest, SecondRegistrationOfSameNameFails) {
  const std::uint16_t port = freePort();
  // Must succeed: an exception here fails the test. The second call uses the same port and so the
  // same server name.
  larch::registerWithBalancer("127.0.0.1", haproxy->apiPort(), "default", port);
  const std::string message =
      failureOf([&] { larch::registerWithBalancer("127.0.0.1", haproxy->apiPort(), "default", port); });
  EXPECT_TRUE(contains(message, balancer()));
  EXPECT_TRUE(contains(message, "Already exists a server with the same name in backend."));
}

TEST_F(BalancerTest, BalancerRefusalsNameTheBalancerAndItsAnswer) {
  struct Case {
    const char* backend;
    const char* answer;
  };
  const Case cases[] = {
      {"nosuch", "No such backend."},
      {"web", "No such backend."},  // a frontend, not a backend
      {"static", "Backend must use a dynamic load balancing to support dynamic servers."},
  };
  for (const Case& c : cases) {
    // Names the backend in the output of a failing check, since all cases share the same lines.
    SCOPED_TRACE(c.backend);
    const std::string message =
        failureOf([&] { larch::registerWithBalancer("127.0.0.1", haproxy->apiPort(), c.backend, freePort()); });
    EXPECT_TRUE(contains(message, balancer()));
    EXPECT_TRUE(contains(message, c.answer));
  }
}

TEST_F(BalancerTest, BackendThatWouldInjectCommandsIsRefusedBeforeSending) {
  const std::uint16_t injected = freePort();
  // A newline ends a command of HAProxy's runtime interface, so sent as it stands this name would
  // carry an `add server` line of its own, for a server called "larch-" plus the port in
  // `injected`.
  const std::string backend = fmt::format("default/x 127.0.0.1:1\nadd server default/larch-{} 127.0.0.1:1\n#", injected);
  const std::string message =
      failureOf([&] { larch::registerWithBalancer("127.0.0.1", haproxy->apiPort(), backend, freePort()); });
  EXPECT_TRUE(contains(message, balancer()));
  // The message alone wouldn't show that nothing was sent; the server's absence from the backend's
  // list does.
  EXPECT_FALSE(contains(runtimeCommand(haproxy->apiPort(), "show servers state default"),
                       fmt::format("larch-{}", injected)));
}

TEST(BalancerUnreachableTest, NoBalancerListeningNamesIt) {
  // Nothing else may take the port meanwhile.
  testing_support::enterPrivateNetwork();
  const std::uint16_t port = freePort();
  // 8080 is merely the port to be registered. The connection to the balancer fails first, so
  // nothing needs to listen there.
  const std::string message = failureOf([&] { larch::registerWithBalancer("127.0.0.1", port, "default", 8080); });
  EXPECT_TRUE(contains(message, fmt::format("127.0.0.1:{}", port)));
  EXPECT_TRUE(contains(message, "Connection refused"));
}

TEST(BalancerUnreachableTest, SilentBalancerTimesOutNamingIt) {
  // The kernel completes the connection into the backlog; nobody ever accepts or answers.
  asio::io_context io;
  // The constructor binds and listens, which is enough for clients to connect. `io` is never run.
  tcp::acceptor silent(io, tcp::endpoint(loopback, 0));
  const std::uint16_t port = silent.local_endpoint().port();
  const auto started = std::chrono::steady_clock::now();
  const std::string message = failureOf([&] { larch::registerWithBalancer("127.0.0.1", port, "default", 8080); });
  EXPECT_TRUE(contains(message, fmt::format("127.0.0.1:{}", port)));
  EXPECT_TRUE(contains(message, "did not answer"));
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // The cast cuts to whole seconds, so 29.9 seconds count as 29 and pass. The limit only shows
  // that the wait ends; it doesn't pin down the time-out's length.
  EXPECT_LT(waited.count(), 30) << "time-out not bounded";
}

}  // namespace
