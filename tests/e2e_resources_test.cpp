// The greeting binary's use of descriptors, processor time and memory: out of descriptors it
// neither crashes nor spins and accepts again once some are free; many short exchanges leave
// no descriptor and no memory behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace testing_support {
namespace {

using Stream = Process::Stream;
using SteadyClock = std::chrono::steady_clock;

/// How many descriptors process `pid` has open.
std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

/// How many TCP connections (sockets in any state but listening) process `pid` holds.
std::size_t heldConnections(pid_t pid) {
  const auto sockets = testing_support::tcpSocketsOf(pid);
  return static_cast<std::size_t>(std::count_if(sockets.begin(), sockets.end(), [](const auto& s) { return !s.listening; }));
}

/// Whether process `pid` holds every descriptor below `limit`, so that it can open no more.
/// (It may hold some above, inherited from whoever started the test.)
bool descriptorsExhausted(pid_t pid, std::size_t limit) {
  for (std::size_t fd = 0; fd < limit; ++fd) {
    std::error_code error;
    if (!std::filesystem::is_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)) return false;
  }
  return true;
}

/// Processor time, user and system, that process `pid` has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks; the fields after it are plain.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // From the state (field 3) on, utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

/// The resident set size (VmRSS) of process `pid`, in bytes.
std::size_t residentBytes(pid_t pid) { return std::stoul(procStatusField(pid, "VmRSS").at(0)) * 1024; }

/// Waits until `condition` holds, up to `timeout`; whether it did.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = promptly) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!condition()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void expectGreeting(const Response& r) {
  EXPECT_EQ(r.status(), 200) << r.raw;
  EXPECT_EQ(r.body, "Hello, World!");
}

class ResourcesTest : public GreetingTest {
 protected:
  /// Starts the binary under the limit `prlimit` takes (say "--nofile=64"), which execs it in
  /// its own process, and waits until its event loop answers a request.
  std::unique_ptr<Process> startLimited(const std::string& limit) const {
    auto process = std::make_unique<Process>("/usr/bin/prlimit", std::vector<std::string>{limit, GREETING_BINARY},
                                             workDir().path());
    if (!process->waitForLine(Stream::out, "Please open")) {
      ADD_FAILURE() << "no start-up hint; stdout: " << process->text(Stream::out)
                    << "\nstderr: " << process->text(Stream::err);
      return process;
    }
    // Besides showing that it serves, the first exchange matters in a sanitizer build: the
    // first check of an object's dynamic type probes memory through a pipe, which a process
    // out of descriptors can't open, so it would be reported as a bad object.
    const Response r = getRoot("127.0.0.1");
    EXPECT_EQ(r.status(), 200) << r.raw;
    return process;
  }
};

TEST_F(ResourcesTest, OutOfDescriptorsItNeitherCrashesNorSpinsAndAcceptsAgainLater) {
  constexpr std::size_t limit = 64;
  auto server = startLimited("--nofile=" + std::to_string(limit));
  const pid_t pid = server->pid();
  {
    // The connections complete in the kernel's queue whether the server takes them or not.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<Client>("127.0.0.1", greetingPort));
    ASSERT_TRUE(eventually([&] { return descriptorsExhausted(pid, limit); }))
        << openDescriptors(pid) << " descriptors open; the limit is " << limit;

    const auto cpuBefore = cpuTime(pid);
    const auto wallBefore = SteadyClock::now();
    std::this_thread::sleep_for(2s);
    const auto cpu = cpuTime(pid) - cpuBefore;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - wallBefore);
    EXPECT_LT(cpu, wall / 10) << "busy while out of descriptors: " << cpu.count() << " ms of processor time in "
                              << wall.count() << " ms";
    EXPECT_FALSE(server->waitForExit(200ms)) << "ended while out of descriptors; stderr: " << server->text(Stream::err);

    // A connection it took before the limit is still served.
    ASSERT_TRUE(held.front()->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    expectGreeting(held.front()->readResponse());
  }
  // The held connections are closed: the server frees their descriptors and takes what waits.
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    expectGreeting(getRoot(host));
  }
  EXPECT_EQ(stop(*server), ExitStatus::withCode(0)) << server->text(Stream::err);
}

/// One connection's worth of the churn: 1 to 3 requests, the last one sometimes with
/// "Connection: close" (the server closes), otherwise kept alive and closed by the client.
/// Returns how many exchanges it made, or 0 and sets `failure` when one went wrong.
int churnOnce(const std::string& host, int round, std::string& failure) {
  const int requests = 1 + round % 3;
  // Rounds alternate the address, so this alternates on every second round.
  const bool serverCloses = round / 2 % 2 == 0;
  try {
    Client client(host, greetingPort);
    for (int r = 0; r < requests; ++r) {
      const bool last = r + 1 == requests;
      const std::string extra = last && serverCloses ? "Connection: close\r\n" : "";
      if (!client.send("GET /churn HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n")) {
        failure = host + ": send failed";
        return 0;
      }
      const Response response = client.readResponse();
      if (response.status() != 200 || response.body != "Hello, World!") {
        failure = host + ": " + response.raw;
        return 0;
      }
    }
    if (serverCloses && !client.closedByServer()) {
      failure = host + ": not closed after \"Connection: close\"";
      return 0;
    }
  } catch (const std::exception& e) {
    failure = host + ": " + e.what();
    return 0;
  }
  return requests;
}

/// Runs `exchanges` exchanges over both addresses from a few threads; the failures, if any.
std::vector<std::string> churn(int exchanges) {
  constexpr int threads = 4;
  std::vector<std::string> failures(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int done = 0;
      for (int round = t; done < exchanges / threads && failures[t].empty(); ++round) {
        done += churnOnce(round % 2 == 0 ? "::1" : "127.0.0.1", round, failures[t]);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  std::erase(failures, std::string());
  return failures;
}

TEST_F(ResourcesTest, ChurnLeavesNoDescriptorAndNoMemoryBehind) {
  auto server = startServing();
  const pid_t pid = server->pid();
  // Measured from after a warm-up, which lets pools and allocator arenas fill, once the server
  // has closed the warm-up's connections.
  const std::vector<std::string> warmUp = churn(400);
  ASSERT_TRUE(warmUp.empty()) << warmUp.front();
  ASSERT_TRUE(eventually([&] { return heldConnections(pid) == 0; })) << heldConnections(pid) << " still held";
  const std::size_t descriptors = openDescriptors(pid);
  const std::size_t resident = residentBytes(pid);

  const std::vector<std::string> failures = churn(2000);
  EXPECT_TRUE(failures.empty()) << failures.front();
  // The server closes the connections that the clients closed as soon as it reads their end.
  EXPECT_TRUE(eventually([&] { return openDescriptors(pid) == descriptors; }))
      << openDescriptors(pid) << " descriptors open, " << descriptors << " before";
  const std::size_t after = residentBytes(pid);
  EXPECT_LT(after, resident + (2u << 20)) << "grew from " << resident << " to " << after << " bytes";
  EXPECT_EQ(stop(*server), ExitStatus::withCode(0)) << server->text(Stream::err);
}

}  // namespace
}  // namespace testing_support
