// Privilege lowering, exercised for real: every case runs in a forked child so the test
// process itself keeps root, and the child's ids are read back from /proc/self/status.

#include "privileges.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "larch/exception.hpp"

namespace larch {
namespace {

using Ids = std::vector<long>;

/// What a child saw after calling lowerPrivileges.
struct Outcome {
  Ids uid;          // real, effective, saved, filesystem
  Ids gid;          // the same four
  Ids groups;       // supplementary groups
  bool regainedRoot = false;
  std::string error;  // the larch::Exception message, empty when none was thrown
  std::string log;    // everything written to fds 1 and 2 during the call
};

Ids parseIds(const std::string& fields) {
  Ids ids;
  std::istringstream in(fields);
  for (long id = 0; in >> id;) ids.push_back(id);
  return ids;
}

/// The "Uid:", "Gid:" and "Groups:" lines of /proc/self/status, as "key\tvalues" lines.
std::string statusIds() {
  std::ifstream status("/proc/self/status");
  std::string out;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:") || line.starts_with("Gid:") || line.starts_with("Groups:")) out += line + '\n';
  }
  return out;
}

void parseStatus(const std::string& text, Outcome& outcome) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string rest = line.substr(colon + 1);
    if (key == "Uid") outcome.uid = parseIds(rest);
    if (key == "Gid") outcome.gid = parseIds(rest);
    if (key == "Groups") outcome.groups = parseIds(rest);
    if (key == "Regained") outcome.regainedRoot = rest == "1";
    if (key == "Error") outcome.error = rest;
  }
}

std::string readAll(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return data;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

/// Forks; the child runs `prepare` (not captured), then lowerPrivileges(user, group) with its
/// console captured, and reports its ids, whether setuid(0) still works, and any exception.
Outcome lowerInChild(const std::optional<std::string>& user, const std::optional<std::string>& group,
                     const std::function<void()>& prepare = {}) {
  int report[2];
  int console[2];
  if (pipe(report) != 0 || pipe(console) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (child == 0) {
    close(report[0]);
    close(console[0]);
    std::string text;
    try {
      if (prepare) prepare();
      dup2(console[1], STDOUT_FILENO);
      dup2(console[1], STDERR_FILENO);
      close(console[1]);
      lowerPrivileges(user, group);
    } catch (const Exception& e) {
      text += "Error:" + std::string(e.what()) + '\n';
    } catch (const std::exception& e) {
      text += "Error:unexpected " + std::string(e.what()) + '\n';
    }
    text += statusIds();
    // Asked before trying, so the ids reported above are the ones lowerPrivileges left.
    text += std::string("Regained:") + (setuid(0) == 0 || seteuid(0) == 0 ? "1" : "0") + '\n';
    writeAll(report[1], text);
    _exit(0);
  }
  close(report[1]);
  close(console[1]);
  Outcome outcome;
  parseStatus(readAll(report[0]), outcome);
  outcome.log = readAll(console[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return outcome;
}

/// The ids of the test process itself, which must stay root throughout.
Outcome ownIds() {
  Outcome outcome;
  parseStatus(statusIds(), outcome);
  return outcome;
}

/// An id with no passwd (or group) entry, for the "doesn't exist" cases.
long unusedId(bool forGroup) {
  for (long id = 54321;; ++id) {
    if (forGroup ? getgrgid(static_cast<gid_t>(id)) == nullptr : getpwuid(static_cast<uid_t>(id)) == nullptr) {
      return id;
    }
  }
}

constexpr long nobody = 65534;
const Ids rootIds{0, 0, 0, 0};
const Ids nobodyIds{nobody, nobody, nobody, nobody};

struct LoweringCase {
  const char* name;
  std::optional<std::string> user;
  std::optional<std::string> group;
  std::string error;                // expected exception message; empty for success
  Ids uid;                          // expected four uid fields
  Ids gid;                          // expected four gid fields
  std::optional<Ids> groups;        // expected supplementary groups; nullopt: as the parent's
  std::string logLine;              // expected in the captured console; empty: nothing at all
};

void PrintTo(const LoweringCase& c, std::ostream* out) { *out << c.name; }

std::string caseName(const testing::TestParamInfo<LoweringCase>& info) { return info.param.name; }

class LowerPrivilegesAsRoot : public testing::TestWithParam<LoweringCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_P(LowerPrivilegesAsRoot, SwitchesAllIdsOrFailsWithItsMessage) {
  const LoweringCase& c = GetParam();
  const Outcome before = ownIds();
  const Outcome outcome = lowerInChild(c.user, c.group);

  EXPECT_EQ(outcome.error, c.error);
  EXPECT_EQ(outcome.uid, c.uid);
  EXPECT_EQ(outcome.gid, c.gid);
  EXPECT_EQ(outcome.groups, c.groups.value_or(before.groups));
  // A process that lowered its user must not be able to become root again.
  EXPECT_EQ(outcome.regainedRoot, c.uid[0] == 0);
  if (c.logLine.empty()) {
    EXPECT_EQ(outcome.log, "");
  } else {
    EXPECT_NE(outcome.log.find(c.logLine), std::string::npos) << outcome.log;
  }
  if (!c.error.empty() || c.logLine.find("Lowering") == std::string::npos) {
    EXPECT_EQ(outcome.log.find("Lowering privileges"), std::string::npos) << outcome.log;
  }

  const Outcome after = ownIds();
  EXPECT_EQ(after.uid, rootIds);
  EXPECT_EQ(after.groups, before.groups);
}

const std::string missingUid = std::to_string(unusedId(false));
const std::string missingGid = std::to_string(unusedId(true));

INSTANTIATE_TEST_SUITE_P(
    Cases, LowerPrivilegesAsRoot,
    testing::Values(
        LoweringCase{"UserAndGroupByName", "nobody", "nogroup", "", nobodyIds, nobodyIds, Ids{nobody},
                     "Lowering privileges to uid=65534, gid=65534..."},
        LoweringCase{"UserAndGroupById", "65534", "65534", "", nobodyIds, nobodyIds, Ids{nobody},
                     "Lowering privileges to uid=65534, gid=65534..."},
        LoweringCase{"GroupAlone", std::nullopt, "nogroup", "", rootIds, nobodyIds, Ids{nobody},
                     "Lowering privileges to uid=-1, gid=65534..."},
        // The group stays root's, but nothing beyond it: the supplementary list is cut to it.
        LoweringCase{"UserAlone", "nobody", std::nullopt, "", nobodyIds, rootIds, Ids{0},
                     "Lowering privileges to uid=65534, gid=-1..."},
        LoweringCase{"UnknownUserName", "no-such-user-here", "nogroup", "Unknown user name: no-such-user-here",
                     rootIds, rootIds, std::nullopt, ""},
        LoweringCase{"UnknownGroupName", "nobody", "no-such-group-here", "Unknown group name: no-such-group-here",
                     rootIds, rootIds, std::nullopt, ""},
        LoweringCase{"InvalidUserId", missingUid, std::nullopt, "Invalid user id!", rootIds, rootIds,
                     std::nullopt, ""},
        LoweringCase{"InvalidGroupId", std::nullopt, missingGid, "Invalid group id!", rootIds, rootIds,
                     std::nullopt, ""},
        // Starts with a digit, so it is an id, and not a well-formed one.
        LoweringCase{"UserIdWithTrailingText", "65534x", std::nullopt, "Invalid user id!", rootIds, rootIds,
                     std::nullopt, ""},
        // (uid_t)-1 would mean "leave unchanged" to setresuid, so it must never pass as an id.
        LoweringCase{"UserIdMinusOneAsUnsigned", "4294967295", std::nullopt, "Invalid user id!", rootIds,
                     rootIds, std::nullopt, ""},
        LoweringCase{"NeitherGiven", std::nullopt, std::nullopt, "", rootIds, rootIds, std::nullopt,
                     "running with full permissions"}),
    caseName);

TEST(LowerPrivileges, DoesNothingForANonRootUser) {
  if (geteuid() != 0) {
    // Already unprivileged: the real thing, in-process.
    const Outcome before = ownIds();
    EXPECT_NO_THROW(lowerPrivileges(std::string("0"), std::string("0")));
    const Outcome after = ownIds();
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    return;
  }
  const auto dropToNobody = [] {
    const gid_t gid = nobody;
    if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(nobody, nobody, nobody) != 0) {
      throw Exception("could not drop to nobody for the test");
    }
  };
  for (const auto& [user, group] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"0", "0"},
                                    {"root", std::nullopt},
                                    {"no-such-user-here", "no-such-group-here"},
                                    {std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(user.value_or("(none)") + "/" + group.value_or("(none)"));
    const Outcome outcome = lowerInChild(user, group, dropToNobody);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.uid, nobodyIds);
    EXPECT_EQ(outcome.gid, nobodyIds);
    EXPECT_EQ(outcome.groups, Ids{nobody});
    EXPECT_FALSE(outcome.regainedRoot);
    EXPECT_EQ(outcome.log, "") << "nothing is logged for a non-root user";
  }
}

}  // namespace
}  // namespace larch
