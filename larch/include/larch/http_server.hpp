#pragma once
// The HTTP/1.x server: settings, request and response, listeners.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larch/headers.hpp"

namespace larch {

/// The protocol versions the server speaks.
enum class HTTPVersion : std::uint8_t { HTTP_1_0, HTTP_1_1 };

/// "HTTP/1.0" or "HTTP/1.1".
std::string_view toString(HTTPVersion version) noexcept;

/// Switches for a listener; combine with `|`.
enum class HTTPServerOption : std::uint32_t {
  none = 0,
  /// Share the address and port with other sockets that listen there (SO_REUSEPORT).
  reusePort = 1u << 0,
};

constexpr HTTPServerOption operator|(HTTPServerOption a, HTTPServerOption b) noexcept {
  return static_cast<HTTPServerOption>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool hasOption(HTTPServerOption set, HTTPServerOption option) noexcept {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(option)) != 0;
}

/// How a listener serves. Every field starts at the framework's default.
struct HTTPServerSettings {
  /// The TCP port to listen on; 0 picks a free one.
  std::uint16_t port = 80;
  /// Numeric IPv6 or IPv4 addresses, opened in this order.
  std::vector<std::string> bindAddresses = {"::", "0.0.0.0"};
  /// The host name the server is known by; also the load balancer's backend name when set.
  std::string hostName;
  HTTPServerOption options = HTTPServerOption::none;
  /// Ignore the framework's load-balancer option for this listener.
  bool disableDistHost = false;
  /// Sent as the "Server" header when not empty.
  std::string serverString = "larch/" LARCH_VERSION;
  /// How long a connection may wait for the next request, and for a request head to arrive.
  std::chrono::milliseconds keepAliveTimeout = std::chrono::seconds(10);
  /// The largest request head (request line, header lines and the empty line) accepted.
  std::size_t maxRequestHeaderSize = 8192;
  /// The largest request body accepted.
  std::uint64_t maxRequestSize = 2097152;
  /// Response compression; not supported, so it must stay false.
  bool useCompressionIfPossible = false;
};

namespace detail {
class ResponseWriter;
}

/// One incoming request, valid for the duration of the handler call.
class HTTPServerRequest {
 public:
  HTTPVersion httpVersion = HTTPVersion::HTTP_1_1;
  /// The method as sent, e.g. "GET".
  std::string_view method;
  /// The request target as sent, e.g. "/index.html?x=1".
  std::string_view requestURI;
  /// The request's header fields in arrival order.
  RequestHeaders headers;
  /// The "Host" header's value, empty when there is none.
  std::string_view host;
  /// Whether the connection stays open after this exchange.
  bool persistent = true;
};

/// The response under construction for one request.
class HTTPServerResponse {
 public:
  HTTPVersion httpVersion = HTTPVersion::HTTP_1_1;
  int statusCode = 200;
  /// Empty for the standard reason phrase of `statusCode`.
  std::string statusPhrase;
  /// Written in list order with the header block.
  HTTPHeaders headers;

  /// Whether the status line and header block have been written.
  bool headerWritten() const noexcept { return headerWritten_; }
  /// Whether this answers a HEAD request, so no body bytes are sent.
  bool isHeadResponse() const noexcept { return isHeadResponse_; }

  /// Writes the whole response: sets "Content-Type" (from `contentType`, else an existing
  /// entry, else "text/plain; charset=UTF-8") and "Content-Length", writes the header block,
  /// then `data` unless this is a head response. Throws "Writing past end of output stream."
  /// when more body bytes would pass than declared, and "Error writing data to socket." when
  /// the connection can no longer take data.
  void writeBody(std::string_view data, std::string_view contentType = {});

 private:
  friend class detail::ResponseWriter;
  bool headerWritten_ = false;
  bool isHeadResponse_ = false;
  std::uint64_t declaredLength_ = 0;
  std::uint64_t bodyWritten_ = 0;
  detail::ResponseWriter* writer_ = nullptr;
};

/// A request handler: called once per valid request, on the event-loop thread.
using HTTPServerRequestHandler = std::function<void(HTTPServerRequest&, HTTPServerResponse&)>;

/// The listeners one `listenHTTP` call opened.
class HTTPListener {
 public:
  HTTPListener() = default;

  /// The ports actually bound, one per open listener, in bind order.
  std::vector<std::uint16_t> ports() const;
  /// Closes the listeners; connections already accepted are served to their end.
  void stopListening();

  /// What the handle stands for; opaque outside the framework.
  struct State;

 private:
  friend HTTPListener listenHTTP(const HTTPServerSettings&, HTTPServerRequestHandler);
  std::shared_ptr<State> state_;
};

/// Opens a listener for each of `settings.bindAddresses` (or takes the load-balancing path
/// when the framework's balancer option is set) and serves `handler` on it. Throws when no
/// listener could be opened.
HTTPListener listenHTTP(const HTTPServerSettings& settings, HTTPServerRequestHandler handler);

/// Plain-function form; the function is wrapped in a closure that calls it unchanged.
HTTPListener listenHTTP(const HTTPServerSettings& settings,
                        void (*handler)(HTTPServerRequest&, HTTPServerResponse&));

}  // namespace larch
