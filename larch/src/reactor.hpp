#pragma once
// A thin edge-triggered epoll loop for connection sockets, nested in the event loop: the
// event loop wakes it when any of its sockets is ready, and it resumes the waiting tasks.
//
// Against waiting through the event loop's own sockets it saves a descriptor update per
// wait and a lock per operation, and it remembers readiness, so a short read or a
// completed write costs no extra system call.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace larch::detail {

/// A callback with its captures stored in place; no allocation.
class InlineCallback {
 public:
  InlineCallback() = default;
  InlineCallback(const InlineCallback&) = delete;
  InlineCallback& operator=(const InlineCallback&) = delete;

  template <class F>
  void set(F&& f) {
    using Fn = std::decay_t<F>;
    static_assert(sizeof(Fn) <= sizeof(storage_) && std::is_trivially_copyable_v<Fn> &&
                  std::is_trivially_destructible_v<Fn>);
    new (storage_) Fn(std::forward<F>(f));
    invoke_ = [](void* s, const boost::system::error_code& ec) { (*static_cast<Fn*>(s))(ec); };
  }
  explicit operator bool() const noexcept { return invoke_ != nullptr; }

  /// Calls and clears the callback; it may set a new one while it runs.
  void fire(const boost::system::error_code& ec) {
    auto* invoke = std::exchange(invoke_, nullptr);
    alignas(void*) unsigned char copy[sizeof(storage_)];
    std::memcpy(copy, storage_, sizeof copy);
    invoke(copy, ec);
  }

 private:
  void (*invoke_)(void*, const boost::system::error_code&) = nullptr;
  alignas(void*) unsigned char storage_[24];
};

/// A socket registered with the reactor, and what is known of its readiness.
struct ReactorEntry {
  int fd = -1;
  bool readReady = false;
  bool writeReady = true;
  InlineCallback onReadable;
  InlineCallback onWritable;

  void events(std::uint32_t events);
};

/// The process's reactor, on the event loop's thread.
class Reactor {
 public:
  static Reactor& instance();

  /// Watches `entry.fd` for both directions until it is closed.
  bool add(ReactorEntry& entry) noexcept;

 private:
  Reactor();
  void arm();
  void dispatch();

  int epoll_;
  struct Watch;
  Watch* watch_;
};

}  // namespace larch::detail
