#pragma once
// The HTTP date form of RFC 1123, in GMT.

#include <ctime>
#include <string_view>

namespace larch {

/// Length of "Thu, 01 Jan 1970 00:00:00 GMT".
inline constexpr std::size_t httpDateLength = 29;

/// Writes the date of `time` into `out` in the form "Thu, 01 Jan 1970 00:00:00 GMT".
void formatHTTPDate(std::time_t time, char (&out)[httpDateLength]) noexcept;

/// The date of `time`, formatted once per second on each thread; the view stays valid
/// until the next call on the same thread with another second.
std::string_view httpDate(std::time_t time) noexcept;

/// The current wall-clock second, read cheaply.
std::time_t currentSecond() noexcept;

}  // namespace larch
