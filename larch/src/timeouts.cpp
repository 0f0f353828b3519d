/*
 * Keeps all live `Deadline` objects in a doubly linked list that runs through the objects
 * themselves, and checks them from one shared timer. Constructing a deadline links it in and
 * starts the timer if needed; the timer rearms itself while the list isn't empty. Nothing is
 * locked, so all of it belongs on the event-loop thread.
 */
#include "timeouts.hpp"

#include <boost/asio/steady_timer.hpp>

#include "larch/runner.hpp"

namespace larch::detail {

namespace {

Deadline* first = nullptr;
bool sweeping = false;

boost::asio::steady_timer& sweepTimer() {
  // Lives as long as the event loop, which is never destroyed.
  static auto* timer = new boost::asio::steady_timer(eventLoop());
  return *timer;
}

void scheduleSweep() {
  if (sweeping) return;
  sweeping = true;
  auto& timer = sweepTimer();
  timer.expires_after(sweepInterval);
  timer.async_wait([](const boost::system::error_code& ec) {
    sweeping = false;
    if (ec) return;
    Deadline::sweep(Clock::now());
    if (first != nullptr) scheduleSweep();
  });
}

}  // namespace

Deadline::Deadline() {
  next_ = first;
  if (first != nullptr) first->prev_ = this;
  first = this;
  scheduleSweep();
}

Deadline::~Deadline() {
  if (prev_ != nullptr) prev_->next_ = next_;
  else first = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

int Deadline::sweep(Clock::time_point now) {
  int expired = 0;
  for (Deadline* d = first; d != nullptr;) {
    // Read before `expire`, which may destroy its own deadline but not the following one.
    Deadline* next = d->next_;
    if (d->deadline_ <= now) {
      // Cleared first, so that it fires once and `expire` can set a new deadline.
      d->deadline_ = Clock::time_point::max();
      d->expire();
      ++expired;
    }
    d = next;
  }
  return expired;
}

}  // namespace larch::detail
