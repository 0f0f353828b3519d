#pragma once
// The framework's standard command-line options and its optional configuration file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larch {

/// What the command line and the configuration file say, the command line winning.
struct FrameworkOptions {
  /// 0 for none, 1 to 4 for -v to -vvvv; the most verbose given wins.
  int verbosity = 0;
  bool help = false;
  /// Privilege lowering targets: a name, or a numeric id when the value starts with a digit.
  std::optional<std::string> user;
  std::optional<std::string> group;
  /// The load balancer to register with; none unless given.
  std::optional<std::string> distHost;
  std::uint16_t distPort = 9999;
  /// Arguments that no option consumed, in command-line order.
  std::vector<std::string> leftovers;
};

/// Parses `args` (without the program name) and the configuration file `configFile`, when
/// given. A bad or missing option value throws a larch::Exception naming the option; a
/// configuration file that exists but can't be read or parsed logs "Failed to parse config
/// file %s." at error level and throws. Anything no option consumes (words, unknown options,
/// everything from "--" on) lands in `leftovers`. Every known key of the file is checked, also
/// one that the command line overrides.
FrameworkOptions readFrameworkOptions(const std::vector<std::string>& args,
                                      const std::optional<std::filesystem::path>& configFile);

/// The configuration file to read: "larch.conf" in the working directory, else
/// "/etc/larch/larch.conf", else none.
std::optional<std::filesystem::path> findConfigFile();

/// The help screen: every option with its meaning, and where the configuration file is read.
std::string helpScreen(const std::string& program);

/// The options of this process, as the process entry read them at start-up.
FrameworkOptions& frameworkOptions() noexcept;

}  // namespace larch
