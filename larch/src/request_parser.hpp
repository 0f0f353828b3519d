#pragma once
// Turns the bytes of one request into its head and frames its body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "larch/http_server.hpp"

namespace larch {

/// Limits one request must keep.
struct RequestLimits {
  std::size_t maxHeadSize = 8192;
  std::uint64_t maxBodySize = 2097152;
};

/// How far a request has been parsed.
enum class ParseState : std::uint8_t {
  /// More bytes are needed to go on.
  needMore,
  /// The head is complete and valid; the body (if any) follows.
  headComplete,
  /// The whole message, body included, has been read.
  messageComplete,
  /// The request is refused; `errorStatus()` tells the answer.
  failed,
};

/// What one call consumed and where it left the parse.
struct ParseStep {
  std::size_t consumed = 0;
  ParseState state = ParseState::needMore;
};

/// A parser for one request at a time; `reset` before each request. The fields of the
/// request it fills are views into the bytes passed to `parseHead`, which must stay in place
/// until the request has been answered.
class RequestParser {
 public:
  /// Starts on a new request, filling `request`.
  void reset(const RequestLimits& limits, HTTPServerRequest& request);

  /// Parses the head from `bytes`, all of the request's bytes received so far that weren't
  /// consumed yet. Consumes nothing until the head is complete; then exactly the head.
  ParseStep parseHead(std::string_view bytes);

  /// Reads body bytes from `bytes` and drops them.
  ParseStep parseBody(std::string_view bytes);

  /// The status to refuse the request with, after `ParseState::failed`.
  int errorStatus() const noexcept { return errorStatus_; }
  /// Why the request was refused, for the log.
  std::string_view errorReason() const noexcept { return errorReason_; }
  /// Whether the request asked for an interim "100 Continue".
  bool expectsContinue() const noexcept { return expectContinue_; }
  /// Whether the request is a HEAD request.
  bool isHead() const noexcept { return isHead_; }
  /// Whether the whole message, body included, has been read.
  bool messageComplete() const noexcept { return parser_ && parser_->is_done(); }

 private:
  // The underlying parser is made anew for each request, in place.
  class Beast final : public boost::beast::http::basic_parser<true> {
   public:
    explicit Beast(RequestParser& owner) : owner_(owner) {}

   private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                         int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    RequestParser& owner_;
  };

  ParseStep fail(int status, std::string_view reason) noexcept;

  std::optional<Beast> parser_;
  HTTPServerRequest* request_ = nullptr;
  RequestLimits limits_;
  bool inHead_ = false;
  std::size_t scanned_ = 0;
  // What the head says about framing and persistence, gathered field by field.
  struct TransferCodings {
    void add(std::string_view value) noexcept;
    int fields = 0;
    int chunked = 0;
    int others = 0;
    bool lastIsChunked = false;
  };
  int connectionFields_ = 0;
  int keepAliveFields_ = 0;
  std::string_view expect_;
  int hostFields_ = 0;
  bool contentLength_ = false;
  TransferCodings codings_;
  int errorStatus_ = 400;
  std::string_view errorReason_;
  bool expectContinue_ = false;
  bool isHead_ = false;
};

}  // namespace larch
