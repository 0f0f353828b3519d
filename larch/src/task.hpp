#pragma once
// A coroutine that starts at once, runs on its own and frees itself when it ends.

#include <coroutine>
#include <exception>

namespace larch::detail {

/// The return type of a connection's or listener's loop. Whoever starts one keeps no handle:
/// the loop owns itself and must catch every failure.
struct DetachedTask {
  struct promise_type {
    DetachedTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace larch::detail
