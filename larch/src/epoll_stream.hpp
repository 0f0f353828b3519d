#pragma once
// A TCP connection on the reactor, as the connection loop sees it.

#include <boost/asio/error.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "connection.hpp"
#include "reactor.hpp"

namespace larch::detail {

/// A connected, non-blocking socket, registered with the reactor; owns the descriptor.
class EpollStream {
 public:
  explicit EpollStream(int fd) { entry_.fd = fd; }
  EpollStream(EpollStream&& other) noexcept { entry_.fd = std::exchange(other.entry_.fd, -1); }
  EpollStream(const EpollStream&) = delete;
  EpollStream& operator=(const EpollStream&) = delete;
  ~EpollStream() { close(); }

  /// Registers the socket; false when the reactor refused it.
  bool start() noexcept { return Reactor::instance().add(entry_); }

  bool ready(WaitFor direction) const noexcept {
    return direction == WaitFor::read ? entry_.readReady : entry_.writeReady;
  }

  template <class Callback>
  void asyncWait(WaitFor direction, Callback&& callback) {
    (direction == WaitFor::read ? entry_.onReadable : entry_.onWritable).set(std::forward<Callback>(callback));
  }

  std::size_t readSome(char* data, std::size_t size, boost::system::error_code& ec) {
    for (;;) {
      const ssize_t n = ::recv(entry_.fd, data, size, 0);
      if (n > 0) {
        // A short read has emptied the socket: the next bytes come with a new event.
        if (static_cast<std::size_t>(n) < size) entry_.readReady = false;
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) entry_.readReady = false;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  std::size_t writeSome(const char* data, std::size_t size, boost::system::error_code& ec) {
    for (;;) {
      const ssize_t n = ::send(entry_.fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        if (static_cast<std::size_t>(n) < size) entry_.writeReady = false;
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) entry_.writeReady = false;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  /// Ends a pending wait with operation_aborted.
  /// Ends the pending wait, if any, with operation_aborted. The waiting task resumes inside
  /// this call and may end, taking the stream with it.
  void cancel() {
    if (entry_.onReadable) {
      entry_.onReadable.fire(boost::asio::error::operation_aborted);
    } else if (entry_.onWritable) {
      entry_.onWritable.fire(boost::asio::error::operation_aborted);
    }
  }
  void shutdownSend() noexcept {
    if (entry_.fd >= 0) ::shutdown(entry_.fd, SHUT_WR);
  }
  void close() noexcept {
    if (entry_.fd >= 0) ::close(std::exchange(entry_.fd, -1));
  }

 private:
  ReactorEntry entry_;
};

}  // namespace larch::detail
