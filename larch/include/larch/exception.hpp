#pragma once
// Failures raised by the framework.

#include <source_location>
#include <stdexcept>
#include <string>

namespace larch {

/// A failure that knows where it was raised; the process entry reports that place.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message,
                     std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}

  /// The place of the throw expression.
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

/// A failure that carries the HTTP status a request handler wants answered.
class HTTPStatusException : public Exception {
 public:
  HTTPStatusException(int status, const std::string& message,
                      std::source_location where = std::source_location::current())
      : Exception(message, where), status_(status) {}

  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace larch
