#include "connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "epoll_stream.hpp"
#ifdef LARCH_ASIO_STREAM
#include "larch/runner.hpp"
#include "tcp_stream.hpp"
#endif

namespace larch::detail {

std::uint32_t nextTaskId() noexcept {
  static std::uint32_t last = 0;
  if (++last == 0) ++last;
  return last;
}

void serveAcceptedSocket(int fd, ListenerContext& ctx) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef LARCH_ASIO_STREAM
  // The event loop's own sockets instead of the reactor, for side-by-side measurements.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  boost::asio::ip::tcp::socket socket(eventLoop());
  boost::system::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.non_blocking(true, ec);
  serveConnection(TcpStream(std::move(socket)), ctx);
#else
  serveConnection(EpollStream(fd), ctx);
#endif
}

}  // namespace larch::detail
