#include "reactor.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/epoll.h>
#include <unistd.h>

#include <stdexcept>

#include "larch/runner.hpp"

namespace larch::detail {

namespace {
constexpr int batchSize = 256;
}

struct Reactor::Watch {
  explicit Watch(int fd) : descriptor(eventLoop(), fd) {}
  boost::asio::posix::stream_descriptor descriptor;
};

void ReactorEntry::events(std::uint32_t ev) {
  const bool failed = (ev & (EPOLLERR | EPOLLHUP)) != 0;
  // Readable first: a task that reads and then writes sees both flags set by this event.
  if (failed || (ev & (EPOLLIN | EPOLLRDHUP)) != 0) readReady = true;
  if (failed || (ev & EPOLLOUT) != 0) writeReady = true;
  if (readReady && onReadable) {
    onReadable.fire({});
    return;  // the task may have ended, taking this entry with it
  }
  if (writeReady && onWritable) onWritable.fire({});
}

Reactor& Reactor::instance() {
  // Lives as long as the event loop, which is never destroyed.
  static auto* reactor = new Reactor();
  return *reactor;
}

Reactor::Reactor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
  watch_ = new Watch(epoll_);
  arm();
}

bool Reactor::add(ReactorEntry& entry) noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &entry;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, entry.fd, &ev) == 0;
}

void Reactor::arm() {
  watch_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                [this](const boost::system::error_code& ec) {
                                  if (ec) return;
                                  dispatch();
                                  arm();
                                });
}

void Reactor::dispatch() {
  epoll_event events[batchSize];
  const int n = ::epoll_wait(epoll_, events, batchSize, 0);
  // Each socket appears once per batch, and a task that ends takes only its own entry, so
  // the entries still to come stay valid.
  for (int i = 0; i < n; ++i) static_cast<ReactorEntry*>(events[i].data.ptr)->events(events[i].events);
}

}  // namespace larch::detail
