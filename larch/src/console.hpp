#pragma once
// Raw console output shared by the logger, the help screen and the failure report.

#include <string_view>

namespace larch {

/// Writes `text` to `fd` (standard output or error) in as few writes as it takes, after
/// flushing the C stream of that descriptor.
void writeConsole(int fd, std::string_view text) noexcept;

}  // namespace larch
