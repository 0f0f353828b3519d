#include "options.hpp"

namespace larch {

FrameworkOptions readFrameworkOptions(const std::vector<std::string>& args,
                                      const std::optional<std::filesystem::path>&) {
  FrameworkOptions options;
  options.leftovers = args;
  return options;
}

std::optional<std::filesystem::path> findConfigFile() { return std::nullopt; }

std::string helpScreen(const std::string& program) { return "Usage: " + program + "\n"; }

FrameworkOptions& frameworkOptions() noexcept {
  static FrameworkOptions options;
  return options;
}

}  // namespace larch
