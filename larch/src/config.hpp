#pragma once
// Reading the framework's optional configuration file.

#include <nlohmann/json.hpp>

#include <filesystem>

namespace larch {

/// Reads `path` and returns the JSON object it holds. When the file can't be read, isn't valid
/// JSON or holds something other than an object, logs "Failed to parse config file %s." at
/// error level and throws a larch::Exception naming the file and the reason.
nlohmann::json readConfigFile(const std::filesystem::path& path);

}  // namespace larch
