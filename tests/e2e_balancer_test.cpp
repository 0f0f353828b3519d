// The real service behind a real HAProxy: two instances started with --disthost each listen on a
// free loopback port of their own, register it with the balancer and serve through its frontend.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/client.hpp"
#include "support/e2e.hpp"
#include "support/haproxy.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Client;
using testing_support::ExitStatus;
using testing_support::HAProxy;
using testing_support::Process;
using testing_support::TempDir;
using Stream = Process::Stream;

const std::string startUpHint = "Please open http://127.0.0.1:8080/ in your browser.";
// Registration may wait 5 s for each of its two Runtime API exchanges.
constexpr auto startTimeout = 15s;
constexpr auto stopTimeout = 10s;

::testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" doesn't contain \"" << part << "\"";
}

testing_support::Response get(const std::string& host, std::uint16_t port) {
  Client client(host, port);
  if (!client.send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"))
    throw std::runtime_error(fmt::format("{}:{} refused the request", host, port));
  return client.readResponse();
}

/// An address and port as the "Listening for requests" log line names them.
struct Announced {
  std::string address;
  std::uint16_t port = 0;
};

std::optional<Announced> announcement(const std::string& line) {
  static const std::regex pattern(R"(Listening for requests on http://(\[[^\]]+\]|[^:/]+):([0-9]+)/$)");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return std::nullopt;
  return Announced{match[1].str(), static_cast<std::uint16_t>(std::stoul(match[2].str()))};
}

// "ADDRESS:PORT" from a /proc/net/tcp{,6} local_address field: the address as 32-bit words in
// host byte order, the port in big-endian hex.
/// The TCP sockets that process `pid` holds in listening state, as "ADDRESS:PORT"
/// ("[ADDRESS]:PORT" for IPv6).
std::set<std::string> listeningSockets(pid_t pid) {
  std::set<std::string> result;
  for (const auto& socket : testing_support::tcpSocketsOf(pid)) {
    if (socket.listening) result.insert(socket.localAddress);
  }
  return result;
}

/// One instance of the service, started against the balancer and read up to its start-up hint,
/// which it logs only once listenHTTP has returned, i.e. once registration has succeeded.
struct Instance {
  explicit Instance(std::uint16_t balancerPort)
      : process(GREETING_BINARY, {"--disthost", "127.0.0.1", "--distport", std::to_string(balancerPort)},
                workDir.path()) {
    started = process.waitForLine(Stream::out, startUpHint, startTimeout);
    for (const std::string& line : process.outLines()) {
      if (auto a = announcement(line)) announced.push_back(*a);
    }
  }

  /// Both captured streams so far, for failure messages.
  std::string transcript() const {
    return fmt::format("\n--- stdout:\n{}--- stderr:\n{}", process.text(Stream::out), process.text(Stream::err));
  }

  TempDir workDir;
  Process process;
  std::vector<Announced> announced;
  bool started = false;
};

class E2eBalancerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ports picked as free stay this test's own while HAProxy and the instances bind them.
    testing_support::enterPrivateNetwork();
    haproxy = std::make_unique<HAProxy>("backend default\n    balance roundrobin");
    for (auto& instance : instances) {
      instance = std::make_unique<Instance>(haproxy->apiPort());
      ASSERT_TRUE(instance->started) << "no start-up hint within the time-out" << instance->transcript();
      ASSERT_EQ(instance->announced.size(), 1u) << instance->transcript();
    }
  }

  void TearDown() override {
    for (auto& instance : instances) {
      if (!instance) continue;
      instance->process.signal(SIGTERM);
      const auto status = instance->process.waitForExit(stopTimeout);
      EXPECT_EQ(status, ExitStatus::withCode(0)) << "after SIGTERM" << instance->transcript();
      EXPECT_TRUE(contains(instance->process.text(Stream::out), "Received signal 15. Shutting down."));
    }
  }

  std::uint16_t port(std::size_t i) const { return instances[i]->announced.at(0).port; }

  std::unique_ptr<HAProxy> haproxy;
  std::unique_ptr<Instance> instances[2];
};

TEST_F(E2eBalancerTest, EachInstanceAnnouncesItsOwnFreePortAndServesThere) {
  EXPECT_NE(port(0), port(1));
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(fmt::format("instance {}", i));
    const Announced& a = instances[i]->announced.at(0);
    EXPECT_EQ(a.address, "127.0.0.1");
    EXPECT_NE(a.port, 8080);
    EXPECT_NE(a.port, 0);
    const auto response = get("127.0.0.1", a.port);
    EXPECT_EQ(response.status(), 200) << response.raw;
    EXPECT_EQ(response.body, "Hello, World!");
  }
}

TEST_F(E2eBalancerTest, InstancesListenOnlyOnTheirAnnouncedPort) {
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(fmt::format("instance {}", i));
    const std::set<std::string> sockets = listeningSockets(instances[i]->process.pid());
    EXPECT_EQ(sockets, std::set<std::string>{fmt::format("127.0.0.1:{}", port(i))});
    for (const std::string& socket : sockets) EXPECT_FALSE(socket.ends_with(":8080")) << socket;
  }
}

TEST_F(E2eBalancerTest, FrontendSpreadsRequestsOverBothInstances) {
  const auto before = haproxy->stats("default");
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = fmt::format("larch-{}", port(i));
    ASSERT_TRUE(before.contains(name)) << haproxy->command("show stat");
    EXPECT_EQ(before.at(name).at("addr"), fmt::format("127.0.0.1:{}", port(i)));
  }

  constexpr int requests = 10;
  for (int r = 0; r < requests; ++r) {
    SCOPED_TRACE(fmt::format("request {}", r));
    const auto response = get("127.0.0.1", haproxy->frontendPort());
    EXPECT_EQ(response.status(), 200) << response.raw;
    EXPECT_EQ(response.body, "Hello, World!");
  }

  const auto after = haproxy->stats("default");
  int total = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = fmt::format("larch-{}", port(i));
    const int served = std::stoi(after.at(name).at("hrsp_2xx"));
    EXPECT_GE(served, 1) << name << " got none of the requests\n" << haproxy->command("show stat");
    total += served;
  }
  EXPECT_EQ(total, requests) << haproxy->command("show stat");
}

TEST(E2eBalancerStartUpTest, BalancerThatDoesNotRegisterTheInstanceFailsStartUp) {
  testing_support::enterPrivateNetwork();
  // A balancer whose only "default" backend has a static algorithm refuses dynamic servers.
  HAProxy staticBalancer("backend default\n    balance static-rr");
  const std::uint16_t nobody = testing_support::freePort();
  struct Case {
    const char* name;
    std::uint16_t balancerPort;
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {"nothing listening", nobody,
       {fmt::format("Failed to connect to load balancer 127.0.0.1:{}: Connection refused", nobody)}},
      {"static backend", staticBalancer.apiPort(),
       {fmt::format("Load balancer {} refused \"add server default/larch-", staticBalancer.apiAddress()),
        "Backend must use a dynamic load balancing to support dynamic servers."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance instance(c.balancerPort);
    EXPECT_FALSE(instance.started) << instance.transcript();
    const auto status = instance.process.waitForExit(startTimeout);
    EXPECT_EQ(status, ExitStatus::withCode(1)) << instance.transcript();
    for (const std::string& part : c.report) EXPECT_TRUE(contains(instance.process.text(Stream::err), part));
    EXPECT_TRUE(contains(instance.process.text(Stream::err), "larch::Exception raised at "));
  }
}

}  // namespace
