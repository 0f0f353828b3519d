#include "privileges.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "larch/exception.hpp"
#include "larch/log.hpp"

namespace larch {

namespace {

// Upper bound for the lookup buffer; a passwd or group entry larger than this is not a real one.
constexpr std::size_t maxLookupBuffer = std::size_t{1} << 20;

bool isNumeric(const std::string& value) { return !value.empty() && value[0] >= '0' && value[0] <= '9'; }

/// Parses a whole decimal id. (id_t)-1 is rejected: set*id() reads it as "leave unchanged".
template <class Id>
std::optional<Id> parseId(const std::string& value) {
  unsigned long long parsed = 0;
  const char* end = value.data() + value.size();
  const auto [rest, error] = std::from_chars(value.data(), end, parsed);
  if (error != std::errc{} || rest != end) return std::nullopt;
  if (parsed >= std::numeric_limits<Id>::max()) return std::nullopt;
  return static_cast<Id>(parsed);
}

/// Runs a reentrant passwd/group lookup, growing the buffer while it reports ERANGE.
/// `lookup(entry, buffer, size, result)` is one of the get*_r calls bound to its key;
/// `sizeHint` is the sysconf name suggesting the first buffer size.
template <class Entry, class Lookup>
bool lookupEntry(int sizeHint, Lookup lookup, Entry& entry) {
  const long hint = sysconf(sizeHint);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    Entry* result = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < maxLookupBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Any other error counts as "not found": the process must not go on with an unresolved id.
    return error == 0 && result != nullptr;
  }
}

uid_t resolveUser(const std::string& user) {
  passwd entry{};
  if (isNumeric(user)) {
    const auto uid = parseId<uid_t>(user);
    const auto byId = [&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwuid_r(*uid, e, b, n, r); };
    if (!uid || !lookupEntry(_SC_GETPW_R_SIZE_MAX, byId, entry)) throw Exception("Invalid user id!");
    return *uid;
  }
  const auto byName = [&](passwd* e, char* b, std::size_t n, passwd** r) {
    return getpwnam_r(user.c_str(), e, b, n, r);
  };
  if (!lookupEntry(_SC_GETPW_R_SIZE_MAX, byName, entry)) throw Exception("Unknown user name: " + user);
  return entry.pw_uid;
}

gid_t resolveGroup(const std::string& name) {
  group entry{};
  if (isNumeric(name)) {
    const auto gid = parseId<gid_t>(name);
    const auto byId = [&](group* e, char* b, std::size_t n, group** r) { return getgrgid_r(*gid, e, b, n, r); };
    if (!gid || !lookupEntry(_SC_GETGR_R_SIZE_MAX, byId, entry)) throw Exception("Invalid group id!");
    return *gid;
  }
  const auto byName = [&](group* e, char* b, std::size_t n, group** r) {
    return getgrnam_r(name.c_str(), e, b, n, r);
  };
  if (!lookupEntry(_SC_GETGR_R_SIZE_MAX, byName, entry)) throw Exception("Unknown group name: " + name);
  return entry.gr_gid;
}

/// Whether the supplementary group list is exactly `gid`.
bool onlySupplementaryGroup(gid_t gid) {
  gid_t groups[2];
  const int count = getgroups(2, groups);
  return count == 1 && groups[0] == gid;
}

void switchGroup(gid_t gid) {
  // Supplementary groups first: once the group ids are gone, root's extra groups would linger.
  if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0) throw Exception("Error setting group id!");
  gid_t real = 0, effective = 0, saved = 0;
  if (getresgid(&real, &effective, &saved) != 0 || real != gid || effective != gid || saved != gid ||
      !onlySupplementaryGroup(gid)) {
    throw Exception("Error setting group id!");
  }
}

void switchUser(uid_t uid) {
  // This is the last moment setgroups() is allowed; drop root's supplementary groups now.
  const gid_t gid = getegid();
  if (setgroups(1, &gid) != 0 || setresuid(uid, uid, uid) != 0) throw Exception("Error setting user id!");
  uid_t real = 0, effective = 0, saved = 0;
  if (getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid || saved != uid ||
      !onlySupplementaryGroup(gid)) {
    throw Exception("Error setting user id!");
  }
  // With the saved id gone too, root must be out of reach; if it isn't, stop rather than serve.
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) throw Exception("Error setting user id!");
}

}  // namespace

void lowerPrivileges(const std::optional<std::string>& user, const std::optional<std::string>& group) {
  if (geteuid() != 0) return;
  if (!user && !group) {
    logWarn("No user or group given for privilege lowering - running with full permissions as root.");
    return;
  }

  const uid_t uid = user ? resolveUser(*user) : 0;
  const gid_t gid = group ? resolveGroup(*group) : 0;
  logInfo("Lowering privileges to uid={}, gid={}...", user ? static_cast<long long>(uid) : -1LL,
          group ? static_cast<long long>(gid) : -1LL);

  if (group) switchGroup(gid);
  if (user) switchUser(uid);
}

}  // namespace larch
