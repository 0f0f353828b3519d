#pragma once
// What the rest of the framework needs to know of the listeners.

#include <cstddef>

namespace larch::detail {

/// How many listening sockets are open.
std::size_t activeListenerCount() noexcept;

}  // namespace larch::detail
