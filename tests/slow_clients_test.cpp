// Slow and hostile clients against the server in this process: trickled heads, bodies that
// never end, pipeliners that never read, and connections that break off mid-exchange.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/client.hpp"
#include "support/server.hpp"

using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::helloHandler;
using testing_support::Response;
using testing_support::TestServer;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds timeout = 1s;
// Deadlines are checked by a sweep every 250 ms, so a close may come that much late; the rest
// is room for a loaded machine.
constexpr std::chrono::milliseconds slack = 1s;

void shortTimeout(larch::HTTPServerSettings& s) { s.keepAliveTimeout = timeout; }

std::string get(const std::string& extraHeaders = "") {
  return "GET / HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
}

std::string postHead(std::size_t contentLength) {
  return "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

std::string repeat(const std::string& text, std::size_t times) {
  std::string result;
  result.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) result += text;
  return result;
}

/// This process's resident set size (VmRSS), in bytes.
std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

std::chrono::milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

/// Waits up to `limit` for the peer to end the connection on `fd` (an end of stream, a reset or
/// an error), reading nothing; a client that never reads sees a reset only. True when it did.
bool endedByPeer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void expectGreeting(const Response& r) {
  EXPECT_EQ(r.status(), 200) << r.raw;
  EXPECT_EQ(r.body, "Hello, World!");
}

}  // namespace

// The head has one time-out from its first byte: a client can't keep a connection by sending
// a byte now and then.
TEST(SlowClients, TrickledHeadIsClosedOneTimeoutAfterItsFirstByte) {
  TestServer server(helloHandler, shortTimeout);
  Client client("127.0.0.1", server.port, 5s);
  const std::string request = get();
  const auto first = SteadyClock::now();
  bool closed = false;
  std::size_t sent = 0;
  // 35 bytes, one every 300 ms: the whole head would take over 10 s.
  while (sent < request.size() && since(first) < 5s) {
    if (!client.send(request.substr(sent, 1))) break;
    ++sent;
    if (client.closedByServer(300ms)) {
      closed = true;
      break;
    }
  }
  const auto lasted = since(first);
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes and " << lasted.count() << " ms";
  EXPECT_GE(lasted, timeout - 100ms);
  EXPECT_LE(lasted, timeout + slack);
  EXPECT_LT(sent, request.size());
}

// A body is read and dropped after the answer; the time-out is one of no progress.
TEST(SlowClients, BodyWhoseRestNeverComesIsClosedAfterATimeoutWithoutProgress) {
  TestServer server(helloHandler, shortTimeout);
  struct Trickle {
    const char* name;
    int extraBytes;  // sent one every 300 ms after the first ten, keeping the body going
  };
  for (const Trickle t : {Trickle{"ten bytes then nothing", 0}, Trickle{"ten, then five more slowly", 5}}) {
    SCOPED_TRACE(t.name);
    Client client("127.0.0.1", server.port, 5s);
    ASSERT_TRUE(client.send(postHead(1000) + std::string(10, 'b')));
    expectGreeting(client.readResponse());
    for (int i = 0; i < t.extraBytes; ++i) {
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(client.send("b")) << "closed while the body made progress, after " << i << " more bytes";
    }
    const auto lastByte = SteadyClock::now();
    EXPECT_TRUE(client.closedByServer());
    const auto lasted = since(lastByte);
    EXPECT_GE(lasted, timeout - 100ms);
    EXPECT_LE(lasted, timeout + slack);
  }
}

// A client that pipelines requests and never reads the answers: once the answers can't be
// written, the server stops reading, so the client's requests pile up in the socket buffers
// and not in the server's memory; other clients are served meanwhile; without progress the
// connection is closed after the time-out.
TEST(SlowClients, PipelinerThatNeverReadsIsHeldAtItsSocketAndClosedWithoutProgress) {
  TestServer server(helloHandler, shortTimeout);
  {
    Client warmUp("127.0.0.1", server.port);
    ASSERT_TRUE(warmUp.send(get() + get()));
    expectGreeting(warmUp.readResponse());
    expectGreeting(warmUp.readResponse());
  }
  // Sent over and over; made before the first measurement.
  const std::string block = repeat(get(), 1000);
  constexpr std::size_t wanted = 50u << 20;
  const std::size_t before = residentBytes();

  Client hog("127.0.0.1", server.port, 5s);
  std::size_t pushed = 0;
  std::size_t offset = 0;
  auto lastProgress = SteadyClock::now();
  const auto start = lastProgress;
  // Push until 50 MiB went out, or nothing has gone for half the time-out.
  while (pushed < wanted && since(lastProgress) < timeout / 2 && since(start) < 20s) {
    const ssize_t n = ::send(hog.fd(), block.data() + offset, block.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      pushed += static_cast<std::size_t>(n);
      offset = (offset + static_cast<std::size_t>(n)) % block.size();
      lastProgress = SteadyClock::now();
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    pollfd p{hog.fd(), POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  const auto stalled = lastProgress;
  EXPECT_LT(pushed, wanted) << "the server took in all " << pushed
                            << " bytes while the answers couldn't be written";

  Client other("127.0.0.1", server.port);
  ASSERT_TRUE(other.send(get()));
  expectGreeting(other.readResponse());

  const std::size_t after = residentBytes();
  EXPECT_LT(after, before + (3u << 20)) << "grew by " << (after - before) << " bytes; the client pushed " << pushed;

  EXPECT_TRUE(endedByPeer(hog.fd(), timeout + slack))
      << "not closed " << since(stalled).count() << " ms after its last progress";
  EXPECT_LE(since(stalled), timeout + slack);

  // The server goes on.
  Client next("127.0.0.1", server.port);
  ASSERT_TRUE(next.send(get()));
  expectGreeting(next.readResponse());
}

namespace {

/// Something a hostile client does to its own connection.
struct HostileCase {
  const char* name;
  std::function<void(Client&)> act;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<HostileCase> {};

// Lets the server take in what the hostile client just did, where nothing shows it.
void settle() { std::this_thread::sleep_for(100ms); }

}  // namespace

// A second client is in the middle of its own exchange (half its head, then half its body)
// while the hostile one does its worst; it then finishes, gets its answer, and goes on with
// another request on the same connection.
TEST_P(Hostile, NeverDisturbsAnotherClientMidExchange) {
  TestServer server;
  Client steady("127.0.0.1", server.port);
  ASSERT_TRUE(steady.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Le"));
  {
    Client hostile("127.0.0.1", server.port);
    GetParam().act(hostile);
  }
  ASSERT_TRUE(steady.send("ngth: 6\r\n\r\nabc"));
  expectGreeting(steady.readResponse());
  {
    Client hostile("127.0.0.1", server.port);
    GetParam().act(hostile);
  }
  ASSERT_TRUE(steady.send("def" + get()));
  expectGreeting(steady.readResponse());
  Client next("127.0.0.1", server.port);
  ASSERT_TRUE(next.send(get()));
  expectGreeting(next.readResponse());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, Hostile,
    ::testing::Values(
        HostileCase{"ResetInsideTheHead",
                    [](Client& c) {
                      c.send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Long: aaaa");
                      settle();
                      c.reset();
                    }},
        HostileCase{"ResetInsideTheBody",
                    [](Client& c) {
                      c.send(postHead(1000) + "abc");
                      expectGreeting(c.readResponse());
                      c.reset();
                    }},
        HostileCase{"CloseInsideTheBody",
                    [](Client& c) {
                      c.send(postHead(1000) + "abc");
                      expectGreeting(c.readResponse());
                      c.shutdownSend();
                      EXPECT_TRUE(c.closedByServer());
                    }},
        HostileCase{"ResetWithAnswersUnread",
                    [](Client& c) {
                      // Far more answers than the socket buffers hold: the server is stuck
                      // writing when the reset comes.
                      c.send(repeat(get(), 50000));
                      settle();
                      c.reset();
                    }},
        HostileCase{"BinaryGarbage",
                    [](Client& c) {
                      c.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\0\r\n\r\n", 17));
                      EXPECT_EQ(c.readResponse().status(), 400);
                      EXPECT_TRUE(c.closedByServer());
                    }},
        HostileCase{"EndlessRequestLine",
                    [](Client& c) {
                      c.send(std::string(64 * 1024, 'G'));
                      EXPECT_GE(c.readResponse().status(), 400);
                      c.reset();
                    }},
        HostileCase{"GarbageAfterAGoodRequest",
                    [](Client& c) {
                      c.send(get() + "\xff\xfe garbage\r\n\r\n");
                      expectGreeting(c.readResponse());
                      EXPECT_EQ(c.readResponse().status(), 400);
                      EXPECT_TRUE(c.closedByServer());
                    }}),
    [](const auto& info) { return std::string(info.param.name); });
