// The framework's command-line options and configuration file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "larch/exception.hpp"
#include "options.hpp"

namespace larch {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Strings = std::vector<std::string>;

// What a case expects; a non-empty `error` means readFrameworkOptions throws a message with it.
struct Expected {
  // A field that a case leaves out keeps the default given here and is still compared, so a case
  // about --user also checks that verbosity stays 0 and help stays off.
  int verbosity = 0;
  bool help = false;
  std::optional<std::string> user;
  std::optional<std::string> group;
  std::optional<std::string> distHost;
  // Cases that don't set a port expect 9999, the same default that the help screen test looks for.
  std::uint16_t distPort = 9999;
  Strings leftovers;
  std::string error;
};

// EXPECT rather than ASSERT, so one bad case reports each field that differs. ElementsAreArray
// compares in order, so leftovers that are complete but reordered also fail.
void expectOptions(const FrameworkOptions& actual, const Expected& expected) {
  EXPECT_EQ(actual.verbosity, expected.verbosity);
  EXPECT_EQ(actual.help, expected.help);
  EXPECT_EQ(actual.user, expected.user);
  EXPECT_EQ(actual.group, expected.group);
  EXPECT_EQ(actual.distHost, expected.distHost);
  EXPECT_EQ(actual.distPort, expected.distPort);
  EXPECT_THAT(actual.leftovers, ElementsAreArray(expected.leftovers));
}

// Serves both tables: the command-line cases pass no config path, the file cases pass no
// arguments. An empty `error` selects the comparison of values, so a case that expects a failure
// never has its other fields looked at.
void expectOutcome(const Strings& args, const std::optional<fs::path>& config, const Expected& expected) {
  if (expected.error.empty()) {
    // Nothing is caught on this path. An unexpected exception leaves the test body, GoogleTest
    // reports it, and the remaining cases of the table don't run.
    expectOptions(readFrameworkOptions(args, config), expected);
    return;
  }
  try {
    readFrameworkOptions(args, config);
    // Reached only when the call above returned normally. The failure is non-fatal, so the
    // caller's loop goes on with its next case.
    ADD_FAILURE() << "no exception, expected one with: " << expected.error;
  } catch (const Exception& error) {
    // A substring match: most cases give just the option's name and leave the wording free, while
    // those with a full sentence such as "Missing value for option --user" pin it.
    EXPECT_THAT(error.what(), HasSubstr(expected.error));
  }
}

struct CommandLineCase {
  const char* name;
  Strings args;
  Expected expected;
};

// Verbosity is a sum with a ceiling: "-vv" and "--verbose" give 2 + 1 = 3, while three times "-vv"
// would give 6 and counts as 4. Ids stop at 4294967294, one below the largest 32-bit value, and
// ports run from 1 to 65535. A value that itself looks like an option is refused, so "--user
// --verbose" is an error and not a user called "--verbose".
const CommandLineCase commandLineCases[] = {
    {"nothing", {}, {}},
    // Verbosity.
    {"v", {"-v"}, {.verbosity = 1}},
    {"vv", {"-vv"}, {.verbosity = 2}},
    {"vvv", {"-vvv"}, {.verbosity = 3}},
    {"vvvv", {"-vvvv"}, {.verbosity = 4}},
    {"five v count as four", {"-vvvvv"}, {.verbosity = 4}},
    {"repeated short", {"-v", "-v"}, {.verbosity = 2}},
    {"repeated long", {"--verbose", "--verbose"}, {.verbosity = 2}},
    {"short and long add up", {"-vv", "--verbose"}, {.verbosity = 3}},
    {"many repeats count as four", {"-vv", "-vv", "-vv"}, {.verbosity = 4}},
    {"verbose takes no value", {"--verbose=2"}, {.error = "--verbose"}},
    // Help.
    {"short help", {"-h"}, {.help = true}},
    {"long help", {"--help"}, {.help = true}},
    {"help and verbose combined", {"-hv"}, {.verbosity = 1, .help = true}},
    {"help takes no value", {"--help=yes"}, {.error = "--help"}},
    // Values, both forms.
    {"user name", {"--user", "www-data"}, {.user = "www-data"}},
    {"user with equals", {"--user=www-data"}, {.user = "www-data"}},
    {"numeric user", {"--user", "1000"}, {.user = "1000"}},
    {"group", {"--group", "staff"}, {.group = "staff"}},
    {"numeric group with equals", {"--group=50"}, {.group = "50"}},
    {"highest id", {"--group", "4294967294"}, {.group = "4294967294"}},
    {"last user wins", {"--user", "a", "--user=b"}, {.user = "b"}},
    {"balancer", {"--disthost", "lb.local", "--distport", "8000"}, {.distHost = "lb.local", .distPort = 8000}},
    {"balancer with equals", {"--disthost=lb", "--distport=1"}, {.distHost = "lb", .distPort = 1}},
    {"highest port", {"--distport", "65535"}, {.distPort = 65535}},
    // Leftovers keep their order, and recognised options among them are still read.
    {"plain word", {"serve"}, {.leftovers = {"serve"}}},
    {"unknown long option keeps its word apart", {"--foo", "bar", "-v"}, {.verbosity = 1, .leftovers = {"--foo", "bar"}}},
    {"unknown short option", {"-x"}, {.leftovers = {"-x"}}},
    {"unknown option with value", {"--foo=bar", "baz"}, {.leftovers = {"--foo=bar", "baz"}}},
    {"no abbreviations", {"--verb", "--use=x"}, {.leftovers = {"--verb", "--use=x"}}},
    {"words around an option", {"a", "--user", "u", "b"}, {.user = "u", .leftovers = {"a", "b"}}},
    {"unknown option before a known one", {"--foo", "--user", "x"}, {.user = "x", .leftovers = {"--foo"}}},
    {"help with a leftover", {"--help", "extra"}, {.help = true, .leftovers = {"extra"}}},
    {"nothing is read after --", {"--", "-v", "--user=x"}, {.leftovers = {"--", "-v", "--user=x"}}},
    // Missing and bad values name the option.
    {"user at the end", {"serve", "--user"}, {.error = "Missing value for option --user"}},
    {"group at the end", {"--group"}, {.error = "Missing value for option --group"}},
    {"disthost at the end", {"--disthost"}, {.error = "Missing value for option --disthost"}},
    {"distport at the end", {"--distport"}, {.error = "Missing value for option --distport"}},
    {"empty value after equals", {"--user=", "alice"}, {.error = "Missing value for option --user"}},
    {"option taken as a value", {"--user", "--verbose"}, {.error = "--user"}},
    {"empty user", {"--user", ""}, {.error = "--user"}},
    {"id with trailing letters", {"--user", "12abc"}, {.error = "--user"}},
    {"id out of range", {"--group", "4294967295"}, {.error = "--group"}},
    {"empty host", {"--disthost="}, {.error = "--disthost"}},
    {"port too high", {"--distport", "70000"}, {.error = "Invalid value for option --distport: 70000"}},
    {"port zero", {"--distport=0"}, {.error = "--distport"}},
    {"port not a number", {"--distport", "http"}, {.error = "--distport"}},
    {"port in hex", {"--distport", "0x50"}, {.error = "--distport"}},
    {"negative port", {"--distport=-80"}, {.error = "--distport"}},
    {"port with sign", {"--distport=+80"}, {.error = "--distport"}},
    {"port with blank", {"--distport", "80 "}, {.error = "--distport"}},
};

TEST(CommandLine, Cases) {
  for (const auto& c : commandLineCases) {
    // All cases share one test, so the trace is what puts the case's name into a failure message.
    SCOPED_TRACE(c.name);
    expectOutcome(c.args, std::nullopt, c.expected);
  }
}

// A private directory for configuration files, removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so no test writes
  // files without its directory.
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/larch-options-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, destroyed at the end of its statement. That flushes and closes the
  // file before the path is returned, so the reader sees the complete text. Writing to the same
  // name again replaces the old content.
  fs::path write(const std::string& text, const std::string& name = "larch.conf") {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
};

struct ConfigCase {
  const char* name;
  std::string text;
  Expected expected;
};

// Each text is read with no command-line arguments. Ids may be JSON numbers or strings and come
// out as strings, 1000 as "1000", but a port must be an integer: "8000" and 80.0 are both refused.
// The "verbose" and "help" keys have no effect, so that case still expects verbosity 0. Errors use
// the option's spelling, --distport, although the key has no dashes.
const ConfigCase configCases[] = {
    {"empty object", "{}", {}},
    {"every key",
     R"({"user": "www-data", "group": "www-data", "disthost": "lb.local", "distport": 8000})",
     {.user = "www-data", .group = "www-data", .distHost = "lb.local", .distPort = 8000}},
    {"numeric ids", R"({"user": 1000, "group": 0})", {.user = "1000", .group = "0"}},
    {"numeric ids as strings", R"({"user": "1000", "group": "0"})", {.user = "1000", .group = "0"}},
    {"unknown keys ignored", R"({"colour": "green", "verbose": 4, "help": true, "distport": 1})", {.distPort = 1}},
    {"highest port", R"({"distport": 65535})", {.distPort = 65535}},
    {"port as a string", R"({"distport": "8000"})", {.error = "--distport"}},
    {"port zero", R"({"distport": 0})", {.error = "--distport"}},
    {"port too high", R"({"distport": 65536})", {.error = "--distport"}},
    {"negative port", R"({"distport": -1})", {.error = "--distport"}},
    {"fractional port", R"({"distport": 80.0})", {.error = "--distport"}},
    {"port true", R"({"distport": true})", {.error = "--distport"}},
    {"negative user id", R"({"user": -5})", {.error = "--user"}},
    {"user id out of range", R"({"user": 4294967295})", {.error = "--user"}},
    {"user as a list", R"({"user": ["a"]})", {.error = "--user"}},
    {"empty user", R"({"user": ""})", {.error = "--user"}},
    {"group null", R"({"group": null})", {.error = "--group"}},
    {"group id with letters", R"({"group": "12abc"})", {.error = "--group"}},
    {"host as a number", R"({"disthost": 5})", {.error = "--disthost"}},
    {"empty host", R"({"disthost": ""})", {.error = "--disthost"}},
};

TEST_F(ConfigFileTest, Cases) {
  for (const auto& c : configCases) {
    SCOPED_TRACE(c.name);
    // One fixture object serves the whole loop, so each case overwrites the same larch.conf in the
    // same directory.
    expectOutcome({}, write(c.text), c.expected);
  }
}

TEST_F(ConfigFileTest, BadValueMessageNamesTheFile) {
  const fs::path path = write(R"({"distport": "8000"})");
  try {
    readFrameworkOptions({}, path);
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_THAT(error.what(), HasSubstr(path.string()));
    // The value is expected with its JSON quotes, which show the reader that a string was given
    // where a number is needed.
    EXPECT_THAT(error.what(), HasSubstr("\"8000\""));
  }
}

// A file that can't be read or isn't a JSON object: the error line, then the failure.
TEST_F(ConfigFileTest, UnusableFileLogsAndThrows) {
  struct Case {
    const char* name;
    // A function, so the file is made when its case runs. Four of the cases write to the same
    // larch.conf; creating them all while the table is built would leave only the last text for
    // every one of them.
    std::function<fs::path()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"bad JSON", [&] { return write(R"({"user": "a",})"); }, "parse error"},
      {"empty file", [&] { return write(""); }, "parse error"},
      {"array", [&] { return write(R"(["user", "a"])"); }, "no JSON object"},
      {"bare string", [&] { return write(R"("user")"); }, "no JSON object"},
      // Root reads any file, so a directory stands in for an unreadable one.
      {"directory", [&] {
         fs::create_directory(dir_ / "dir.conf");
         return dir_ / "dir.conf";
       }, "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Done before the capture starts, so the captured text covers only the reading of the file.
    const fs::path path = c.make();
    ::testing::internal::CaptureStderr();
    // Stays empty if nothing is thrown, and then the search for the path below fails; that is why
    // no separate check for a missing exception is needed.
    std::string message;
    try {
      readFrameworkOptions({}, path);
    } catch (const Exception& error) {
      message = error.what();
    }
    // Ends the capture begun in this round. It stands after the try block so that it runs whether
    // or not the call threw, and before the checks so that their output isn't captured.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Failed to parse config file " + path.string() + ".\n"));
    EXPECT_THAT(message, HasSubstr(path.string()));
    EXPECT_THAT(message, HasSubstr(c.reason));
  }
}

TEST_F(ConfigFileTest, CommandLineWinsOverFile) {
  const fs::path path =
      write(R"({"user": "fileuser", "group": "filegroup", "disthost": "filehost", "distport": 1234})");
  // Options are merged one by one: user and port come from the command line, while group and host,
  // which it doesn't give, still come from the file.
  expectOutcome({"--user", "cliuser", "--distport=80", "-v", "word"}, path,
                {.verbosity = 1,
                 .user = "cliuser",
                 .group = "filegroup",
                 .distHost = "filehost",
                 .distPort = 80,
                 .leftovers = {"word"}});
  // The same file with the opposite two options overridden. Verbosity and leftovers are expected
  // to be empty again, so nothing may carry over from the call above.
  expectOutcome({"--group=g", "--disthost", "h"}, path,
                {.user = "fileuser", .group = "g", .distHost = "h", .distPort = 1234});
}

// A broken entry is reported even when the command line gives that option.
TEST_F(ConfigFileTest, BadEntryFailsEvenWhenOverridden) {
  // The command line's 80 is a valid port, so the error can only come from the file, where "80" is
  // a string.
  expectOutcome({"--distport", "80"}, write(R"({"distport": "80"})"), {.error = "--distport"});
}

// Runs the body with the temporary directory as the working directory.
class FindConfigFileTest : public ConfigFileTest {
 protected:
  // The base class goes first because it creates the directory entered here, and the old working
  // directory must be noted before it is changed.
  void SetUp() override {
    ConfigFileTest::SetUp();
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The working directory belongs to the whole process. It is restored before the base class
    // deletes the directory, or later tests would run in one that no longer exists.
    fs::current_path(previous_);
    ConfigFileTest::TearDown();
  }

  // What the search gives when the working directory has no file of its own.
  static std::optional<fs::path> systemFile() {
    // Looked up on the machine running the tests, so the expectations hold whether or not a
    // system-wide file is installed there.
    const fs::path path = "/etc/larch/larch.conf";
    return fs::exists(path) ? std::optional(path) : std::nullopt;
  }

  fs::path previous_;
};

TEST_F(FindConfigFileTest, NoneInWorkingDirectory) { EXPECT_EQ(findConfigFile(), systemFile()); }

TEST_F(FindConfigFileTest, WorkingDirectoryFirst) {
  write("{}");
  // The expected path is the relative one, not the absolute path of the temporary directory.
  EXPECT_EQ(findConfigFile(), fs::path("larch.conf"));
}

// Something at the path that isn't a readable file is found, so that reading it fails loudly.
TEST_F(FindConfigFileTest, DirectoryAtThePathIsFound) {
  fs::create_directory("larch.conf");
  EXPECT_EQ(findConfigFile(), fs::path("larch.conf"));
}

TEST_F(FindConfigFileTest, DanglingLinkIsNotAFile) {
  // The link itself exists but its target is never created. The search must judge by the target
  // and move on to the system-wide place.
  fs::create_symlink(dir_ / "missing", "larch.conf");
  EXPECT_EQ(findConfigFile(), systemFile());
}

TEST(HelpScreen, NamesEveryOptionAndTheFilePlaces) {
  const std::string help = helpScreen("greeting");
  EXPECT_THAT(help, HasSubstr("Usage: greeting [options]"));
  for (const char* text : {"-h", "--help", "-v", "--verbose", "-vvvv", "--user", "--group", "--disthost",
                           "--distport", "9999", "./larch.conf", "/etc/larch/larch.conf", "\"user\"", "\"group\"",
                           "\"disthost\"", "\"distport\""}) {
    EXPECT_THAT(help, HasSubstr(text));
  }
  // The screen must list the places in the order they are searched, the working directory first.
  EXPECT_LT(help.find("./larch.conf"), help.find("/etc/larch/larch.conf"));
}

TEST(FrameworkOptionsInstance, IsSharedByTheProcess) {
  frameworkOptions().distPort = 4242;
  // Comparing addresses shows that both calls return the same object and not equal copies.
  EXPECT_EQ(&frameworkOptions(), &frameworkOptions());
  EXPECT_EQ(frameworkOptions().distPort, 4242);
  // The instance outlives this test, so it is put back to its defaults; otherwise 4242 would still
  // be there for later tests in the same process.
  frameworkOptions() = FrameworkOptions{};
}

}  // namespace
}  // namespace larch
