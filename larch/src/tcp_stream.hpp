#pragma once
// A TCP connection as the connection loop sees it.

#include <boost/asio/ip/tcp.hpp>

#include "connection.hpp"

namespace larch::detail {

/// A connected TCP socket in non-blocking mode, on the event loop.
class TcpStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  bool start() noexcept { return true; }
  // Asio keeps no readiness: every wait goes through the reactor.
  bool ready(WaitFor) const noexcept { return false; }

  template <class Callback>
  void asyncWait(WaitFor direction, Callback&& callback) {
    socket_.async_wait(direction == WaitFor::read ? boost::asio::socket_base::wait_read
                                                  : boost::asio::socket_base::wait_write,
                       std::forward<Callback>(callback));
  }
  std::size_t readSome(char* data, std::size_t size, boost::system::error_code& ec) {
    return socket_.read_some(boost::asio::buffer(data, size), ec);
  }
  std::size_t writeSome(const char* data, std::size_t size, boost::system::error_code& ec) {
    return socket_.write_some(boost::asio::buffer(data, size), ec);
  }
  void cancel() noexcept {
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
  void shutdownSend() noexcept {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ec);
  }
  void close() noexcept {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};


}  // namespace larch::detail
