#include "larch/log.hpp"

#include <fmt/chrono.h>

#include <unistd.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "console.hpp"

namespace larch {

namespace detail {
LogLevel minLogLevel = LogLevel::info;
}

namespace {

ConsoleFormat format = ConsoleFormat::standard;
std::uint32_t runningTask = 0;

const char* levelTag(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::trace: return "TRC";
    case LogLevel::debugV: return "DBV";
    case LogLevel::debug: return "DBG";
    case LogLevel::diagnostic: return "DIA";
    case LogLevel::info: return "INF";
    case LogLevel::warn: return "WRN";
    case LogLevel::error: return "ERR";
    case LogLevel::critical: return "CRT";
    case LogLevel::fatal: return "FTL";
    case LogLevel::none: break;
  }
  return "???";
}

const char* levelColour(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::trace:
    case LogLevel::debugV:
    case LogLevel::debug: return "\x1b[90m";
    case LogLevel::diagnostic: return "\x1b[37m";
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::warn: return "\x1b[33m";
    case LogLevel::error:
    case LogLevel::critical:
    case LogLevel::fatal: return "\x1b[31m";
    case LogLevel::none: break;
  }
  return "";
}

const char* threadName() noexcept {
  static const pid_t mainThread = getpid();
  thread_local const char* name =
      static_cast<pid_t>(syscall(SYS_gettid)) == mainThread ? "main" : "worker";
  return name;
}

bool isTerminal(int fd) noexcept {
  static const bool out = isatty(STDOUT_FILENO) == 1;
  static const bool err = isatty(STDERR_FILENO) == 1;
  return fd == STDOUT_FILENO ? out : err;
}

void appendPrefix(fmt::memory_buffer& line, LogLevel level, bool withTime) {
  line.push_back('[');
  if (withTime) {
    const auto now = std::chrono::system_clock::now();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    fmt::format_to(std::back_inserter(line), "{:%Y-%m-%d %H:%M:%S}.{:03d} ", local, millis);
  }
  if (runningTask == 0) {
    fmt::format_to(std::back_inserter(line), "{}(----) {}] ", threadName(), levelTag(level));
  } else {
    fmt::format_to(std::back_inserter(line), "{}({:04x}) {}] ", threadName(), runningTask & 0xffffu,
                   levelTag(level));
  }
}

}  // namespace

void setLogLevel(LogLevel level) noexcept { detail::minLogLevel = level; }
LogLevel logLevel() noexcept { return detail::minLogLevel; }
void setConsoleFormat(ConsoleFormat f) noexcept { format = f; }
ConsoleFormat consoleFormat() noexcept { return format; }
void setCurrentTask(std::uint32_t taskId) noexcept { runningTask = taskId; }
std::uint32_t currentTask() noexcept { return runningTask; }

void writeConsole(int fd, std::string_view text) noexcept {
  // One write per line, so lines from separate calls never interleave mid-line.
  std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void logLine(LogLevel level, std::source_location, fmt::string_view text) noexcept {
  if (!logEnabled(level)) return;
  try {
    const bool info = level == LogLevel::info;
    const int fd = info ? STDOUT_FILENO : STDERR_FILENO;
    bool prefix = false;
    bool withTime = false;
    switch (format) {
      case ConsoleFormat::standard: prefix = info; break;
      case ConsoleFormat::verbose: prefix = !info; break;
      case ConsoleFormat::verboseTime: prefix = withTime = true; break;
    }
    thread_local fmt::memory_buffer line;
    line.clear();
    const bool colour = isTerminal(fd);
    if (colour) line.append(std::string_view(levelColour(level)));
    if (prefix) appendPrefix(line, level, withTime);
    line.append(text);
    if (colour) line.append(std::string_view("\x1b[0m"));
    line.push_back('\n');
    writeConsole(fd, std::string_view(line.data(), line.size()));
  } catch (...) {
    // Logging never takes the caller down.
  }
}

void logFormatted(LogLevel level, std::source_location where, fmt::string_view format,
                  fmt::format_args args) noexcept {
  try {
    thread_local fmt::memory_buffer text;
    text.clear();
    fmt::vformat_to(std::back_inserter(text), format, args);
    logLine(level, where, fmt::string_view(text.data(), text.size()));
  } catch (...) {
  }
}

}  // namespace larch
