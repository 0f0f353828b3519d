#include "connection.hpp"

#include "tcp_stream.hpp"

namespace larch::detail {

std::uint32_t nextTaskId() noexcept {
  static std::uint32_t last = 0;
  if (++last == 0) ++last;
  return last;
}

void serveTcpConnection(boost::asio::ip::tcp::socket socket, ListenerContext& ctx) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  if (ec) return;
  serveConnection(TcpStream(std::move(socket)), ctx);
}

}  // namespace larch::detail
