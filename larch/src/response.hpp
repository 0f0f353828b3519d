#pragma once
// Writing responses into a connection's output buffer.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "larch/http_server.hpp"

namespace larch::detail {

/// Where a response's bytes go: the connection's output buffer, sent after the handler.
class ResponseWriter {
 public:
  explicit ResponseWriter(std::string& out) noexcept : out_(out) {}

  /// Makes `res` a new response of this exchange, with the framework's defaults.
  void reset(HTTPServerResponse& res, bool headResponse);

  /// Appends the status line and header block of `res` and marks its header written.
  void writeHeader(HTTPServerResponse& res);
  /// Appends body bytes; throws when the connection can no longer take data.
  void writeBody(std::string_view data);

  /// Set once a write on the connection has failed.
  void setBroken() noexcept { broken_ = true; }
  /// For the next connection that takes over this writer.
  void clearBroken() noexcept { broken_ = false; }
  bool broken() const noexcept { return broken_; }

  /// Whether `res` sent fewer body bytes than it declared.
  static bool bodyIncomplete(const HTTPServerResponse& res) noexcept {
    return res.headerWritten_ && !res.isHeadResponse_ && res.bodyWritten_ < res.declaredLength_;
  }

 private:
  std::string& out_;
  bool broken_ = false;
};

/// The standard reason phrase of `status`, empty when there is none.
std::string_view reasonPhrase(int status) noexcept;

/// Appends the framework's own error response for `status`; it announces the close. An
/// answer to a HEAD request (`head`) declares its body but doesn't send it.
void appendErrorResponse(std::string& out, HTTPVersion version, int status,
                         std::string_view serverString, std::time_t requestTime, bool head);

/// The interim response sent before the body of a request that expects it.
inline constexpr std::string_view continueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace larch::detail
