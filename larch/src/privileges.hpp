#pragma once
// Lowering the privileges of a process started as root.

#include <optional>
#include <string>

namespace larch {

/// Does nothing unless the effective user id is 0. Then, with neither `user` nor `group`,
/// warns that the process keeps full permissions; otherwise resolves both, logs
/// "Lowering privileges to uid=%d, gid=%d..." and switches the group, then the user, for
/// good (real, effective and saved ids, supplementary groups). Throws larch::Exception with
/// the documented messages when a value can't be resolved or a switch is refused.
void lowerPrivileges(const std::optional<std::string>& user, const std::optional<std::string>& group);

}  // namespace larch
