// The framework's options and configuration file as the greeting binary sees them: help,
// leftovers, verbosity, privilege lowering and the failures of start-up initialisation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace testing_support {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Not;
using testing_support::PrintTo;
using Stream = Process::Stream;
using Strings = std::vector<std::string>;

// Counts overlapping matches too, because each search resumes one character after the start of the
// last match: "aa" in "aaa" gives 2. Text without the fragment gives 0.
std::size_t occurrences(const std::string& text, std::string_view fragment) {
  std::size_t count = 0;
  for (std::size_t at = text.find(fragment); at != text.npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

// Help and leftovers both end the run without serving.
struct VerdictCase {
  const char* name;
  Strings args;
  // Also selects the expected exit status: 1 when set, 0 when nullptr.
  const char* unrecognized;  // the one leftover named on standard error, or nullptr
  const char* notNamed;      // a later leftover that must not be named, or nullptr
};

class VerdictTest : public GreetingTestWithParam<VerdictCase> {};

// The order matters: the request is sent before releaseOutput() and before the wait for the exit,
// so a client with a pending request exists while the process reaches its verdict. The last check
// relies on that client seeing its connection closed without a response.
TEST_P(VerdictTest, PrintsHelpAfterListeningAndServesNothing) {
  const VerdictCase& c = GetParam();
  auto process = start(c.args, Process::Start::outputHeld);
  const auto client = connectWhenListening("::1");
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  process->releaseOutput();
  const auto status = process->waitForExit();
  // Fatal, because the next check dereferences the status, which is empty if the process hasn't
  // ended in time.
  ASSERT_TRUE(status) << "still running; stdout: " << process->text(Stream::out);
  // A leftover argument ends the run as a failure; a help request doesn't.
  EXPECT_EQ(*status, ExitStatus::withCode(c.unrecognized ? 1 : 0));

  const Strings out = process->outLines();
  // Three start-up lines plus at least one line of help. The check must be fatal: with fewer than
  // three lines, begin() + 3 below would run past the end.
  ASSERT_GE(out.size(), 4u) << process->text(Stream::out);
  EXPECT_THAT(Strings(out.begin(), out.begin() + 3), ElementsAre(listeningV6Line, listeningV4Line, hintLine));
  EXPECT_EQ(occurrences(process->text(Stream::out), "Usage:"), 1u) << process->text(Stream::out);

  const Strings err = process->errLines();
  if (c.unrecognized) {
    EXPECT_THAT(err, Contains(std::string("Unrecognized command line option: ") + c.unrecognized))
        << process->text(Stream::err);
    // With "--bogus extra" the line for "--bogus" must be the only one, so the count covers the
    // message without the option's name.
    EXPECT_EQ(occurrences(process->text(Stream::err), "Unrecognized command line option"), 1u);
  } else {
    EXPECT_FALSE(anyLineContains(err, "Unrecognized")) << process->text(Stream::err);
  }
  if (c.notNamed) {
    // Searches the whole text of standard error, so the later leftover may not turn up in any
    // line, whatever its wording.
    EXPECT_EQ(process->text(Stream::err).find(c.notNamed), std::string::npos);
  }
  // Nothing of the runner after the verdict.
  EXPECT_FALSE(anyLineContains(err, "full permissions")) << process->text(Stream::err);
  EXPECT_TRUE(anyLineContains(err, "still holds")) << process->text(Stream::err);

  EXPECT_TRUE(client->closedByServer()) << "the waiting client was answered";
}

// The first leftover decides the expectations even next to a help option: {"-h", "extra"} expects
// "extra" to be reported and status 1, while "-h" alone expects status 0 and no such report.
INSTANTIATE_TEST_SUITE_P(
    Options, VerdictTest,
    ::testing::Values(VerdictCase{"ShortHelp", {"-h"}, nullptr, nullptr},
                      VerdictCase{"LongHelp", {"--help"}, nullptr, nullptr},
                      VerdictCase{"LeftoverWord", {"extra"}, "extra", nullptr},
                      VerdictCase{"UnknownOption", {"--bogus"}, "--bogus", nullptr},
                      VerdictCase{"UnknownOptionThenWord", {"--bogus", "extra"}, "--bogus", "extra"},
                      // The leftover check comes first: one error line, one help screen.
                      VerdictCase{"HelpAndLeftover", {"-h", "extra"}, "extra", nullptr}),
    caseName);

// The verbosity options change the console's threshold and its formats.
struct VerbosityCase {
  const char* name;
  Strings args;
  const char* hint;          // pattern for the whole hint line on standard output
  // Set together with loopExited or not at all: the test looks only at this one for nullptr and
  // then uses both. With nullptr, neither message may appear on standard error.
  const char* runningLoop;   // pattern for "Running event loop..." on standard error, or nullptr
  const char* loopExited;    // pattern for "Event loop exited with status 0.", or nullptr
};

class VerbosityTest : public GreetingTestWithParam<VerbosityCase> {};

TEST_P(VerbosityTest, SetsThresholdAndFormat) {
  const VerbosityCase& c = GetParam();
  auto server = startServing(c.args);
  // Stopping comes before the output is read, since the message about the event loop's exit can't
  // be there while the server still runs.
  EXPECT_EQ(stop(*server), ExitStatus::withCode(0));
  const Strings out = server->outLines();
  const Strings err = server->errLines();
  EXPECT_TRUE(anyLineMatches(out, c.hint)) << c.hint << "\nstdout:\n" << server->text(Stream::out);
  if (c.runningLoop) {
    EXPECT_TRUE(anyLineMatches(err, c.runningLoop)) << server->text(Stream::err);
    EXPECT_TRUE(anyLineMatches(err, c.loopExited)) << server->text(Stream::err);
  } else {
    EXPECT_FALSE(anyLineContains(err, "Running event loop")) << server->text(Stream::err);
    EXPECT_FALSE(anyLineContains(err, "Event loop exited")) << server->text(Stream::err);
  }
}

// A macro rather than a constant, so that the preprocessed literals next to it join into one
// pattern at compile time. The dots are escaped because the text is used as a regular expression.
#define HINT_TEXT R"(Please open http://127\.0\.0\.1:8080/ in your browser\.)"
// Opens the bracket that the patterns using it close after the level, so these continue with
// "main" and have no opening bracket of their own.
#define TIME_PREFIX R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )"

// The anchors make this the entire line: a hint that still carried the "[main(----) INF] " prefix
// wouldn't match. That is what tells -v to -vvv from the default format.
constexpr const char* plainHint = "^" HINT_TEXT "$";
constexpr const char* diaRunning = R"(^\[main\(----\) DIA\] Running event loop\.\.\.$)";
constexpr const char* diaExited = R"(^\[main\(----\) DIA\] Event loop exited with status 0\.$)";
// The time stands inside the same brackets as the thread and the level, and the hint has its
// prefix again, unlike with -v to -vvv.
constexpr const char* timedHint = "^" TIME_PREFIX R"(main\(----\) INF\] )" HINT_TEXT "$";
constexpr const char* timedRunning = "^" TIME_PREFIX R"(main\(----\) DIA\] Running event loop\.\.\.$)";
constexpr const char* timedExited = "^" TIME_PREFIX R"(main\(----\) DIA\] Event loop exited with status 0\.$)";

INSTANTIATE_TEST_SUITE_P(
    Options, VerbosityTest,
    ::testing::Values(
        VerbosityCase{"Default", {}, R"(^\[main\(----\) INF\] )" HINT_TEXT "$", nullptr, nullptr},
        VerbosityCase{"V", {"-v"}, plainHint, diaRunning, diaExited},
        VerbosityCase{"Verbose", {"--verbose"}, plainHint, diaRunning, diaExited},
        VerbosityCase{"VV", {"-vv"}, plainHint, diaRunning, diaExited},
        VerbosityCase{"VVV", {"-vvv"}, plainHint, diaRunning, diaExited},
        VerbosityCase{"VVVV", {"-vvvv"}, timedHint, timedRunning, timedExited},
        // The most verbose of several wins.
        VerbosityCase{"VThenVVVV", {"-v", "-vvvv"}, timedHint, timedRunning, timedExited}),
    caseName);

#undef HINT_TEXT
#undef TIME_PREFIX

class PrivilegeTest : public GreetingTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so the base class's set-up doesn't run, and
    // GoogleTest then leaves out the test body.
    if (::geteuid() != 0) GTEST_SKIP() << "privilege lowering happens only for root";
    GreetingTest::SetUp();
  }
};

TEST_F(PrivilegeTest, RootWithoutUserOrGroupWarnsAndServesAsRoot) {
  auto server = startServing();
  EXPECT_TRUE(anyLineContains(server->errLines(), "full permissions")) << server->text(Stream::err);
  EXPECT_FALSE(anyLineContains(server->outLines(), "Lowering privileges"));
  // The Uid line of /proc/PID/status lists the real, effective, saved and file system ids; none of
  // them may have changed.
  EXPECT_THAT(procStatusField(server->pid(), "Uid"), Each("0"));
  EXPECT_EQ(stop(*server), ExitStatus::withCode(0));
}

struct LoweringCase {
  const char* name;
  Strings args;
  const char* config;  // larch.conf in the working directory, or nullptr
  // Given without the "[main(----) INF] " prefix, which the test puts in front before comparing
  // whole lines.
  const char* line;    // the lowering line on standard output
  const char* uid;     // all four Uid fields
  const char* gid;     // all four Gid fields
};

class LoweringTest : public GreetingTestWithParam<LoweringCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "privilege lowering happens only for root";
    // The template's name needs no argument here, as the base class's own name is visible inside
    // the derived class.
    GreetingTestWithParam::SetUp();
  }
};

TEST_P(LoweringTest, SwitchesIdsBeforeServing) {
  const LoweringCase& c = GetParam();
  // Has to be written before the start, since the file is read during start-up.
  if (c.config) workDir().write("larch.conf", c.config);
  auto server = startServing(c.args);
  EXPECT_THAT(server->outLines(), Contains(std::string("[main(----) INF] ") + c.line)) << server->text(Stream::out);
  EXPECT_FALSE(anyLineContains(server->errLines(), "full permissions")) << server->text(Stream::err);
  // All four ids must have changed. A saved id left at 0 would let the process switch back to
  // root.
  EXPECT_THAT(procStatusField(server->pid(), "Uid"), ElementsAre(c.uid, c.uid, c.uid, c.uid));
  EXPECT_THAT(procStatusField(server->pid(), "Gid"), ElementsAre(c.gid, c.gid, c.gid, c.gid));
  // Supplementary groups are separate from the Gid fields, so root's group 0 could remain here
  // even after those had changed.
  EXPECT_THAT(procStatusField(server->pid(), "Groups"), Not(Contains("0")));
  // Still serving after the switch, on both addresses.
  EXPECT_EQ(getRoot("::1").body, "Hello, World!");
  EXPECT_EQ(stop(*server), ExitStatus::withCode(0));
}

// GroupAlone shows a partial switch: without a user the log line says uid=-1 and the Uid fields
// stay 0, while the group becomes 65534. FromConfigFile passes no arguments, so its ids can come
// only from larch.conf.
INSTANTIATE_TEST_SUITE_P(
    Options, LoweringTest,
    ::testing::Values(
        LoweringCase{"UserAndGroup", {"--user", "nobody", "--group", "nogroup"}, nullptr,
                     "Lowering privileges to uid=65534, gid=65534...", "65534", "65534"},
        LoweringCase{"NumericIds", {"--user", "65534", "--group", "65534"}, nullptr,
                     "Lowering privileges to uid=65534, gid=65534...", "65534", "65534"},
        LoweringCase{"GroupAlone", {"--group", "nogroup"}, nullptr, "Lowering privileges to uid=-1, gid=65534...",
                     "0", "65534"},
        LoweringCase{"FromConfigFile", {}, R"({"user":"nobody","group":"nogroup"})",
                     "Lowering privileges to uid=65534, gid=65534...", "65534", "65534"}),
    caseName);

// Lowering fails after both listeners opened: the start-up lines, then the failure report.
struct LoweringFailureCase {
  const char* name;
  Strings args;
  const char* message;
};

class LoweringFailureTest : public GreetingTestWithParam<LoweringFailureCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "privilege lowering happens only for root";
    GreetingTestWithParam::SetUp();
  }
};

TEST_P(LoweringFailureTest, ReportsAndExitsWithOne) {
  const LoweringFailureCase& c = GetParam();
  auto process = start(c.args);
  const auto status = process->waitForExit();
  ASSERT_TRUE(status) << "still running; stdout: " << process->text(Stream::out);
  EXPECT_EQ(*status, ExitStatus::withCode(1));
  // ElementsAre allows exactly these three lines, so a "Lowering privileges" line on standard
  // output would fail the test.
  EXPECT_THAT(process->outLines(), ElementsAre(listeningV6Line, listeningV4Line, hintLine));
  EXPECT_TRUE(hasFailureReport(process->errLines(), c.message)) << process->text(Stream::err);
}

// The names and the id must not exist on the machine that runs the tests. A number is reported
// differently from a name: 4000000 gives "Invalid user id!", not "Unknown user name".
INSTANTIATE_TEST_SUITE_P(
    Options, LoweringFailureTest,
    ::testing::Values(LoweringFailureCase{"UnknownUser", {"--user", "no-such-user-x"}, "Unknown user name: no-such-user-x"},
                      LoweringFailureCase{"UnknownGroup", {"--group", "no-such-group-x"},
                                          "Unknown group name: no-such-group-x"},
                      LoweringFailureCase{"MissingUserId", {"--user", "4000000"}, "Invalid user id!"}),
    caseName);

// Start-up initialisation fails before main: a failure report, status 1, nothing listens.
struct InitFailureCase {
  // What the test puts at larch.conf in the working directory: nothing, a file with malformed
  // JSON, or a directory of that name.
  enum class Config { none, badJson, directory };
  const char* name;
  Strings args;
  Config config;
  const char* reportFragment;  // in the failure report's first line
};

class InitFailureTest : public GreetingTestWithParam<InitFailureCase> {};

TEST_P(InitFailureTest, ReportsAndExitsWithOneBeforeListening) {
  const InitFailureCase& c = GetParam();
  using Config = InitFailureCase::Config;
  if (c.config == Config::badJson) workDir().write("larch.conf", "{bad json");
  // A directory can't be read as a file even by root, whereas root could still read a file whose
  // permissions forbid it.
  if (c.config == Config::directory) std::filesystem::create_directory(workDir().path() / "larch.conf");

  auto process = start(c.args);
  const auto status = process->waitForExit();
  ASSERT_TRUE(status) << "still running; stdout: " << process->text(Stream::out);
  EXPECT_EQ(*status, ExitStatus::withCode(1));
  // Not even the listening lines may appear, in contrast to a failed lowering of privileges, which
  // comes after them.
  EXPECT_EQ(process->text(Stream::out), "");
  const Strings err = process->errLines();
  if (c.config != Config::none) {
    // Contains compares whole lines here, so this message must stand on a line of its own, besides
    // the failure report checked next.
    EXPECT_THAT(err, Contains("Failed to parse config file larch.conf.")) << process->text(Stream::err);
  }
  EXPECT_TRUE(hasFailureReport(err, c.reportFragment)) << process->text(Stream::err);
  // Client connects in its constructor, so the exception shows that nothing accepts connections on
  // the port.
  EXPECT_THROW(Client("127.0.0.1", greetingPort), std::runtime_error);
}

// The two configuration cases pass no arguments, so the file alone causes the failure. In the
// others the option does: 70000 is above 65535, the highest TCP port, and "--user" is the last
// argument with no value after it.
INSTANTIATE_TEST_SUITE_P(
    Options, InitFailureTest,
    ::testing::Values(InitFailureCase{"BadConfigFile", {}, InitFailureCase::Config::badJson, "larch.conf"},
                      InitFailureCase{"UnreadableConfigFile", {}, InitFailureCase::Config::directory, "larch.conf"},
                      InitFailureCase{"PortOutOfRange", {"--distport", "70000"}, InitFailureCase::Config::none,
                                      "--distport"},
                      InitFailureCase{"MissingValue", {"--user"}, InitFailureCase::Config::none, "--user"}),
    caseName);

}  // namespace
}  // namespace testing_support
