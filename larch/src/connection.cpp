/*
 * Numbers connection tasks and hands each accepted socket to its serving coroutine.
 */
#include "connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "epoll_stream.hpp"

namespace larch::detail {

std::uint32_t nextTaskId() noexcept {
  static std::uint32_t last = 0;
  // After 4294967295 the counter wraps to 0, which logs as no task, so 1 follows.
  if (++last == 0) ++last;
  return last;
}

void serveAcceptedSocket(int fd, ListenerContext& ctx) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  serveConnection(EpollStream(fd), ctx);
}

}  // namespace larch::detail
