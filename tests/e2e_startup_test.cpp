// The greeting binary from start to stop: listening, serving, binding failures and signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace testing_support {
namespace {

using ::testing::ElementsAre;
using testing_support::PrintTo;
using Stream = Process::Stream;
using Strings = std::vector<std::string>;

void expectGreeting(const Response& r) {
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_THAT(r.headerNames(), ElementsAre("Server", "Date", "Keep-Alive", "Content-Type", "Content-Length"));
  EXPECT_EQ(r.header("Keep-Alive"), "timeout=10");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(r.header("Content-Length"), "13");
  EXPECT_EQ(r.body, "Hello, World!");
}

using StartupTest = GreetingTest;

TEST_F(StartupTest, ListensOnBothLoopbacksInOrderAndGreetsOnEach) {
  auto server = start();
  ASSERT_TRUE(server->waitForLine(Stream::out, "Please open")) << server->text(Stream::err);
  EXPECT_THAT(server->outLines(), ElementsAre(listeningV6Line, listeningV4Line, hintLine));
  for (const std::string host : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    expectGreeting(getRoot(host));
  }
  EXPECT_EQ(stop(*server), ExitStatus::withCode(0));
}

// One address can't be bound: a warning for it, the service goes on with the other.
struct PartialBindCase {
  const char* name;
  bool ipv6Off;              // no ::1 in the namespace
  const char* occupied;      // an address we hold ourselves, or nullptr
  Strings out;               // standard output up to the hint
  const char* warning;       // on standard error
  Strings servingHosts;
};

class PartialBindTest : public GreetingTestWithParam<PartialBindCase> {};

TEST_P(PartialBindTest, WarnsAndServesOnTheOtherAddress) {
  const PartialBindCase& c = GetParam();
  if (c.ipv6Off) {
    if (const std::string why = disableIpv6(); !why.empty()) GTEST_SKIP() << why;
  }
  std::unique_ptr<Occupier> occupier;
  if (c.occupied) occupier = std::make_unique<Occupier>(c.occupied, greetingPort);

  auto server = start();
  ASSERT_TRUE(server->waitForLine(Stream::out, "Please open")) << server->text(Stream::err);
  EXPECT_EQ(server->outLines(), c.out);
  EXPECT_THAT(server->errLines(), ::testing::Contains(c.warning));
  for (const std::string& host : c.servingHosts) {
    SCOPED_TRACE(host);
    expectGreeting(getRoot(host));
  }
  if (c.ipv6Off) {
    EXPECT_THROW(Client("::1", greetingPort), std::runtime_error);
  }
  EXPECT_EQ(stop(*server), ExitStatus::withCode(0));
}

INSTANTIATE_TEST_SUITE_P(
    Startup, PartialBindTest,
    ::testing::Values(
        PartialBindCase{"Ipv6Disabled", true, nullptr, {std::string(listeningV4Line), std::string(hintLine)},
                        "Failed to listen on ::1:8080", {"127.0.0.1"}},
        // The hint names 127.0.0.1 even when that is the address that failed.
        PartialBindCase{"Ipv4Taken", false, "127.0.0.1", {std::string(listeningV6Line), std::string(hintLine)},
                        "Failed to listen on 127.0.0.1:8080", {"::1"}},
        PartialBindCase{"Ipv6Taken", false, "::1", {std::string(listeningV4Line), std::string(hintLine)},
                        "Failed to listen on ::1:8080", {"127.0.0.1"}}),
    caseName);

TEST_F(StartupTest, FailsWithStatusOneWhenBothAddressesAreTaken) {
  const Occupier v6("::1", greetingPort);
  const Occupier v4("127.0.0.1", greetingPort);

  auto server = start();
  const auto status = server->waitForExit();
  ASSERT_TRUE(status) << "still running; stdout: " << server->text(Stream::out);
  EXPECT_EQ(*status, ExitStatus::withCode(1));

  const Strings err = server->errLines();
  const auto v6Warning = std::find(err.begin(), err.end(), "Failed to listen on ::1:8080");
  const auto v4Warning = std::find(err.begin(), err.end(), "Failed to listen on 127.0.0.1:8080");
  ASSERT_NE(v6Warning, err.end()) << server->text(Stream::err);
  ASSERT_NE(v4Warning, err.end()) << server->text(Stream::err);
  EXPECT_LT(v6Warning, v4Warning);
  EXPECT_TRUE(hasFailureReport(err, "Failed to listen for incoming HTTP connections on any of the supplied interfaces."))
      << server->text(Stream::err);
  // Neither the hint nor anything of the runner follows the failure.
  EXPECT_EQ(server->text(Stream::out), "");
  EXPECT_FALSE(anyLineContains(err, "full permissions")) << server->text(Stream::err);
}

struct SignalCase {
  const char* name;
  int signal;
};

class StopSignalTest : public GreetingTestWithParam<SignalCase> {};

TEST_P(StopSignalTest, WhileServingLogsAndExitsWithZero) {
  auto server = startServing();
  EXPECT_EQ(stop(*server, GetParam().signal), ExitStatus::withCode(0));
  const Strings out = server->outLines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(),
            "[main(----) INF] Received signal " + std::to_string(GetParam().signal) + ". Shutting down.");
  // The listeners are still open when the process ends.
  EXPECT_TRUE(anyLineContains(server->errLines(), "still holds")) << server->text(Stream::err);
}

// Until the event loop runs the signals keep their default effect. The child is held in its
// first write to standard output (the first listening line), which comes after ::1 is bound:
// once a connection to ::1 succeeds, it is at that point and can't get further.
TEST_P(StopSignalTest, BeforeTheEventLoopEndsTheProcessBySignal) {
  auto server = start({}, Process::Start::outputHeld);
  const auto probe = connectWhenListening("::1");
  server->signal(GetParam().signal);
  const auto status = server->waitForExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::bySignal(GetParam().signal));
  server->releaseOutput();
  ASSERT_TRUE(server->waitForExit());
  EXPECT_EQ(server->text(Stream::out), "");
  EXPECT_FALSE(anyLineContains(server->errLines(), "Shutting down")) << server->text(Stream::err);
  EXPECT_TRUE(probe->closedByServer());
}

INSTANTIATE_TEST_SUITE_P(Startup, StopSignalTest,
                         ::testing::Values(SignalCase{"Sigint", SIGINT}, SignalCase{"Sigterm", SIGTERM}), caseName);

TEST_F(StartupTest, RestartRightAfterStopBindsBothAddressesAgain) {
  {
    auto first = startServing();
    // HTTP/1.0 without keep-alive: the server closes first, leaving its side in TIME_WAIT.
    for (const std::string host : {"::1", "127.0.0.1"}) EXPECT_EQ(getRoot(host, "HTTP/1.0").status(), 200);
    ASSERT_EQ(stop(*first), ExitStatus::withCode(0));
  }
  auto second = start();
  ASSERT_TRUE(second->waitForLine(Stream::out, "Please open")) << second->text(Stream::err);
  EXPECT_THAT(second->outLines(), ElementsAre(listeningV6Line, listeningV4Line, hintLine));
  EXPECT_FALSE(anyLineContains(second->errLines(), "Failed to listen")) << second->text(Stream::err);
  for (const std::string host : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    expectGreeting(getRoot(host));
  }
  EXPECT_EQ(stop(*second), ExitStatus::withCode(0));
}

}  // namespace
}  // namespace testing_support
