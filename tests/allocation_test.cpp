// Serving requests allocates nothing on the heap once the server is warm.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "support/client.hpp"
#include "support/server.hpp"

namespace {
// Allocations are counted only on the thread being watched: the event loop's.
std::atomic<std::thread::id> watched{};
// Shared by the tests in this program, so a test that needs a fresh count has to zero it.
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
  // A default-constructed id equals no running thread's, so storing one in `watched` switches the
  // counting off.
  if (watched.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  // `malloc(0)` may return null, which would be taken for exhausted memory, hence at least one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Replaces the global operators for the whole test program. The deletes must be replaced too,
// since the memory comes from `malloc`.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using testing_support::Client;
using testing_support::TestServer;

TEST(Allocation, SteadyStateRequestsAllocateNothing) {
  TestServer server;
  Client keepAlive("127.0.0.1", server.port);
  Client pipelining("127.0.0.1", server.port);
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += request;

  // A failed ASSERT leaves only this lambda, not the test, so the loops around it go on. Each call
  // makes 1 + 16 = 17 requests.
  auto exchange = [&] {
    ASSERT_TRUE(keepAlive.send(request));
    ASSERT_EQ(keepAlive.readResponse().body, "Hello, World!");
    ASSERT_TRUE(pipelining.send(burst));
    for (int i = 0; i < 16; ++i) ASSERT_EQ(pipelining.readResponse().body, "Hello, World!");
  };
  // Warm-up of 50 * 17 = 850 requests, not counted, in which buffers can grow to their lasting
  // size.
  for (int i = 0; i < 50; ++i) exchange();

  // From here 500 * 17 = 8,500 requests are counted, on connections that stay open.
  watched = server.loopThread();
  for (int i = 0; i < 500; ++i) exchange();
  watched = std::thread::id();
  EXPECT_EQ(allocations.load(), 0) << "heap allocations on the event loop over 8,500 warm requests";
}

TEST(Allocation, AnAllocatingHandlerIsCounted) {
  // The same measurement sees a handler's own allocations, so a zero above means something.
  TestServer server([](larch::HTTPServerRequest&, larch::HTTPServerResponse& res) {
    // 100 characters don't fit the inline buffer of the common `std::string` implementations, so
    // each request allocates at least once.
    res.writeBody(std::string(100, 'x'), "");
  });
  Client client("127.0.0.1", server.port);
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(client.send(request));
  client.readResponse();
  allocations = 0;
  watched = server.loopThread();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client.send(request));
    client.readResponse();
  }
  watched = std::thread::id();
  // Ten requests with at least one allocation each; the framework may add its own, so this is a
  // lower bound.
  EXPECT_GE(allocations.load(), 10);
}
