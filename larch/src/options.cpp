#include "options.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>

#include "config.hpp"
#include "larch/exception.hpp"

namespace larch {

namespace {

// (uid_t)-1 and (gid_t)-1 mean "leave unchanged" to the id-switching calls, so they name no account.
constexpr std::uint64_t maxAccountId = std::numeric_limits<std::uint32_t>::max() - 1;
constexpr int maxVerbosity = 4;

const char* const configFileHelp =
    "Configuration file: ./larch.conf, else /etc/larch/larch.conf, when present.\n"
    "It holds a JSON object whose keys are the long option names without dashes:\n"
    "  \"user\" and \"group\" (a name, or a numeric id), \"disthost\" (a host name),\n"
    "  \"distport\" (an integer). Options on the command line win over the file.\n";

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

template <class Number>
std::optional<Number> parseNumber(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A user or group: a name, or a numeric id when it starts with a digit. A leading dash means
// the option took the next option as its value.
bool validAccount(std::string_view value) {
  if (value.empty() || value.front() == '-') return false;
  if (!std::isdigit(static_cast<unsigned char>(value.front()))) return true;
  const auto id = parseNumber<std::uint64_t>(value);
  return id && *id <= maxAccountId;
}

bool validHost(std::string_view value) { return !value.empty() && value.front() != '-'; }

std::optional<std::uint16_t> toPort(std::uint64_t value) {
  if (value < 1 || value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  const auto value = parseNumber<std::uint64_t>(text);
  return value ? toPort(*value) : std::nullopt;
}

[[noreturn]] void invalidValue(std::string_view option, std::string_view value) {
  throw Exception(fmt::format("Invalid value for option {}: {}", option, value));
}

// The framework's options as CLI11 sees them; values are read and checked after parsing, so
// that the messages and the rules are the same as for the configuration file.
struct Parser {
  CLI::App app;
  CLI::Option* help;
  CLI::Option* verbose;
  CLI::Option* user;
  CLI::Option* group;
  CLI::Option* distHost;
  CLI::Option* distPort;

  explicit Parser(const std::string& program) : app("", program) {
    app.set_help_flag();
    app.allow_extras();
    app.footer(configFileHelp);
    app.get_formatter()->label("OPTIONS", "options");
    app.get_formatter()->column_width(20);

    help = addFlag("-h,--help", "Show this help screen and exit");
    verbose = addFlag("-v,--verbose",
                      "Log more: -v diagnostic, -vv debug, -vvv verbose debug, -vvvv trace");
    user = addValue("--user", "NAME|UID", "User to switch to when started as root");
    group = addValue("--group", "NAME|GID", "Group to switch to when started as root");
    distHost = addValue("--disthost", "HOST", "Load balancer to register with instead of listening directly");
    distPort = addValue("--distport", "PORT", "Port of the load balancer, 1..65535 (default 9999)");
  }

  CLI::Option* addFlag(const std::string& names, const std::string& meaning) {
    return app.add_flag(names, meaning);  // a const description: no variable is bound
  }

  CLI::Option* addValue(const std::string& name, const std::string& type, const std::string& meaning) {
    return app.add_option(name, CLI::callback_t{}, meaning)
        ->type_name(type)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  bool takesValue(std::string_view argument) const {
    const std::string_view name = argument.substr(0, argument.find('='));
    const CLI::Option* const values[] = {user, group, distHost, distPort};
    return std::any_of(std::begin(values), std::end(values),
                       [&](const CLI::Option* option) { return option->get_name() == name; });
  }
};

// Which settings the command line gave, so that the configuration file fills in only the rest.
struct Given {
  bool user = false;
  bool group = false;
  bool distHost = false;
  bool distPort = false;
};

std::size_t flagCount(const CLI::Option& flag) {
  for (const std::string& result : flag.results()) {
    // A flag's own result is "true"; anything else came from "--flag=value".
    if (result != "true") throw Exception(fmt::format("Option {} takes no value", flag.get_name()));
  }
  return flag.count();
}

Given readCommandLine(const std::vector<std::string>& args, FrameworkOptions& options) {
  Parser parser("");
  for (const std::string& argument : args) {
    if (argument == "--") break;
    // CLI11 would take the next argument as the value of "--user=".
    if (argument.ends_with('=') && parser.takesValue(argument)) {
      throw Exception(fmt::format("Missing value for option {}", argument.substr(0, argument.size() - 1)));
    }
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes the last argument first
  try {
    parser.app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& error) {
    // A value option runs short only when it is the last argument.
    if (!args.empty() && parser.takesValue(args.back())) {
      const std::string& last = args.back();
      throw Exception(fmt::format("Missing value for option {}", last.substr(0, last.find('='))));
    }
    throw Exception(fmt::format("Invalid command line: {}", error.what()));
  } catch (const CLI::ParseError& error) {
    throw Exception(fmt::format("Invalid command line: {}", error.what()));
  }

  options.help = flagCount(*parser.help) > 0;
  options.verbosity = static_cast<int>(std::min<std::size_t>(flagCount(*parser.verbose), maxVerbosity));

  Given given;
  auto account = [](CLI::Option& option, std::optional<std::string>& field) {
    if (option.count() == 0) return false;
    const auto value = option.as<std::string>();
    if (!validAccount(value)) invalidValue(option.get_name(), value);
    field = value;
    return true;
  };
  given.user = account(*parser.user, options.user);
  given.group = account(*parser.group, options.group);
  if (parser.distHost->count() > 0) {
    const auto value = parser.distHost->as<std::string>();
    if (!validHost(value)) invalidValue("--disthost", value);
    options.distHost = value;
    given.distHost = true;
  }
  if (parser.distPort->count() > 0) {
    const auto value = parser.distPort->as<std::string>();
    const auto port = parsePort(value);
    if (!port) invalidValue("--distport", value);
    options.distPort = *port;
    given.distPort = true;
  }
  options.leftovers = parser.app.remaining();
  return given;
}

// Every known key is checked, also when the command line overrides it: a broken file is
// reported rather than hidden until the day the option is dropped from the command line.
void readConfig(const std::filesystem::path& file, const Given& given, FrameworkOptions& options) {
  const nlohmann::json config = readConfigFile(file);
  auto invalid = [&](const char* key, const nlohmann::json& value) {
    throw Exception(
        fmt::format("Invalid value for option --{} in config file {}: {}", key, file.string(), value.dump()));
  };

  auto account = [&](const char* key, bool overridden, std::optional<std::string>& field) {
    const auto entry = config.find(key);
    if (entry == config.end()) return;
    std::string value;
    if (entry->is_string()) {
      value = entry->get<std::string>();
      if (!validAccount(value)) invalid(key, *entry);
    } else if (entry->is_number_unsigned() && entry->get<std::uint64_t>() <= maxAccountId) {
      value = std::to_string(entry->get<std::uint64_t>());
    } else {
      invalid(key, *entry);
    }
    if (!overridden) field = value;
  };
  account("user", given.user, options.user);
  account("group", given.group, options.group);

  if (const auto entry = config.find("disthost"); entry != config.end()) {
    if (!entry->is_string() || !validHost(entry->get_ref<const std::string&>())) invalid("disthost", *entry);
    if (!given.distHost) options.distHost = entry->get<std::string>();
  }
  if (const auto entry = config.find("distport"); entry != config.end()) {
    const auto port = entry->is_number_unsigned() ? toPort(entry->get<std::uint64_t>()) : std::nullopt;
    if (!port) invalid("distport", *entry);
    if (!given.distPort) options.distPort = *port;
  }
}

}  // namespace

FrameworkOptions readFrameworkOptions(const std::vector<std::string>& args,
                                      const std::optional<std::filesystem::path>& configFile) {
  FrameworkOptions options;
  const Given given = readCommandLine(args, options);
  if (configFile) readConfig(*configFile, given, options);
  return options;
}

std::string helpScreen(const std::string& program) {
  Parser parser(program);
  return parser.app.help();
}

FrameworkOptions& frameworkOptions() noexcept {
  static FrameworkOptions options;
  return options;
}

}  // namespace larch
