#pragma once
// Deadlines of waiting connections, checked by one coarse periodic sweep.

#include <chrono>

namespace larch::detail {

using Clock = std::chrono::steady_clock;

/// Something that can time out. While registered, `expire` is called once its deadline has
/// passed; it stays registered until destroyed.
class Deadline {
 public:
  Deadline();
  virtual ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  /// Moves the deadline to `after` from now.
  void expiresAfter(Clock::duration after) noexcept { deadline_ = Clock::now() + after; }
  /// The deadline in force, to be put back with `expiresAt`.
  Clock::time_point expiry() const noexcept { return deadline_; }
  void expiresAt(Clock::time_point at) noexcept { deadline_ = at; }

  /// Expires every registered deadline that has passed; returns how many did.
  static int sweep(Clock::time_point now);

 protected:
  /// Called from the sweep, on the event-loop thread.
  virtual void expire() noexcept = 0;

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
};

/// How often the sweep runs.
inline constexpr Clock::duration sweepInterval = std::chrono::milliseconds(250);

}  // namespace larch::detail
