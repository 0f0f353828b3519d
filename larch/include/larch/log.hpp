#pragma once
// Levelled console logging.

#include <fmt/format.h>

#include <cstdint>
#include <source_location>
#include <type_traits>

namespace larch {

/// Log levels, from the most to the least verbose.
enum class LogLevel : std::uint8_t {
  trace,
  debugV,
  debug,
  diagnostic,
  info,
  warn,
  error,
  critical,
  fatal,
  none,
};

/// How console lines are laid out.
enum class ConsoleFormat : std::uint8_t {
  /// Info lines "[thread(task) INF] text" on standard output, other levels bare on standard error.
  standard,
  /// Info lines bare, every other level with the "[thread(task) TAG] " prefix.
  verbose,
  /// Every line with a "[YYYY-MM-DD HH:MM:SS.mmm thread(task) TAG] " prefix.
  verboseTime,
};

namespace detail {
extern LogLevel minLogLevel;
}

/// Lines below `level` are dropped before they are formatted.
void setLogLevel(LogLevel level) noexcept;
LogLevel logLevel() noexcept;
void setConsoleFormat(ConsoleFormat format) noexcept;
ConsoleFormat consoleFormat() noexcept;

/// Whether a line at `level` would be written; cheap enough for every call site.
inline bool logEnabled(LogLevel level) noexcept { return level >= detail::minLogLevel; }

/// The identifier of the task that is running, shown in the line prefix; 0 means none ("----").
void setCurrentTask(std::uint32_t taskId) noexcept;
std::uint32_t currentTask() noexcept;

/// Sets the current task for a scope and restores the previous one after it.
class TaskScope {
 public:
  explicit TaskScope(std::uint32_t taskId) noexcept : previous_(currentTask()) { setCurrentTask(taskId); }
  ~TaskScope() { setCurrentTask(previous_); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  std::uint32_t previous_;
};

/// Writes one whole line at `level` and flushes it; `text` is the formatted message.
void logLine(LogLevel level, std::source_location where, fmt::string_view text) noexcept;

/// Formats and writes one line; used by the level functions below after the level check.
void logFormatted(LogLevel level, std::source_location where, fmt::string_view format,
                  fmt::format_args args) noexcept;

/// A format string checked at compile time, carrying the place of the call.
template <class... Args>
struct LogFormat {
  template <class S>
    requires std::is_convertible_v<const S&, fmt::string_view>
  consteval LogFormat(const S& text, std::source_location where = std::source_location::current())
      : format(text), where(where) {}

  fmt::format_string<Args...> format;
  std::source_location where;
};

/// Logs `format` with `args` at `level` when that level is enabled.
template <class... Args>
void log(LogLevel level, LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!logEnabled(level)) return;
  logFormatted(level, format.where, fmt::string_view(format.format),
               fmt::make_format_args(args...));
}

#define LARCH_DEFINE_LOG_FUNCTION(name, level)                                       \
  template <class... Args>                                                           \
  void name(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {       \
    if (!logEnabled(level)) return;                                                  \
    logFormatted(level, format.where, fmt::string_view(format.format),               \
                 fmt::make_format_args(args...));                                    \
  }

/// One function per level; each takes an fmt-style format and its arguments.
LARCH_DEFINE_LOG_FUNCTION(logTrace, LogLevel::trace)
LARCH_DEFINE_LOG_FUNCTION(logDebugV, LogLevel::debugV)
LARCH_DEFINE_LOG_FUNCTION(logDebug, LogLevel::debug)
LARCH_DEFINE_LOG_FUNCTION(logDiagnostic, LogLevel::diagnostic)
LARCH_DEFINE_LOG_FUNCTION(logInfo, LogLevel::info)
LARCH_DEFINE_LOG_FUNCTION(logWarn, LogLevel::warn)
LARCH_DEFINE_LOG_FUNCTION(logError, LogLevel::error)
LARCH_DEFINE_LOG_FUNCTION(logCritical, LogLevel::critical)
LARCH_DEFINE_LOG_FUNCTION(logFatal, LogLevel::fatal)

#undef LARCH_DEFINE_LOG_FUNCTION

}  // namespace larch
