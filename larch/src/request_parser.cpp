#include "request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace larch {

namespace http = boost::beast::http;

namespace {
// Beast's own head limit stays above ours, so that ours decides exactly.
constexpr std::size_t headLimitSlack = 64;
}  // namespace

void RequestParser::reset(const RequestLimits& limits, HTTPServerRequest& request) {
  limits_ = limits;
  request_ = &request;
  request.httpVersion = HTTPVersion::HTTP_1_1;
  request.method = {};
  request.requestURI = {};
  request.headers.clear();
  request.host = {};
  request.persistent = false;
  inHead_ = true;
  scanned_ = 0;
  connection_ = {};
  expect_ = {};
  hasHost_ = false;
  errorStatus_ = 400;
  errorReason_ = {};
  expectContinue_ = false;
  isHead_ = false;
  parser_.emplace(*this);
  parser_->eager(false);
  parser_->header_limit(static_cast<std::uint32_t>(limits.maxHeadSize + headLimitSlack));
  parser_->body_limit(limits.maxBodySize);
}

ParseStep RequestParser::fail(int status, std::string_view reason) noexcept {
  if (errorReason_.empty()) {
    errorStatus_ = status;
    errorReason_ = reason;
  }
  return {0, ParseState::failed};
}

ParseStep RequestParser::parseHead(std::string_view bytes) {
  // The parser is given the head only once it is whole: it consumes a complete start line on
  // its own, which would leave views into bytes the caller may still move.
  constexpr std::string_view endOfHead = "\r\n\r\n";
  const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
  const std::size_t end = bytes.find(endOfHead, from);
  if (end == std::string_view::npos) {
    scanned_ = bytes.size();
    if (bytes.size() > limits_.maxHeadSize) return fail(413, "request head too large");
    return {0, ParseState::needMore};
  }
  const std::size_t headLength = end + endOfHead.size();
  if (headLength > limits_.maxHeadSize) return fail(413, "request head too large");

  boost::beast::error_code ec;
  const std::size_t n = parser_->put(boost::asio::buffer(bytes.data(), headLength), ec);
  if (!errorReason_.empty()) return {0, ParseState::failed};
  if (ec == http::error::body_limit) return fail(400, "request body too large");
  if (ec || n != headLength || !parser_->is_header_done()) return fail(400, "malformed request");
  return {n, parser_->is_done() ? ParseState::messageComplete : ParseState::headComplete};
}

ParseStep RequestParser::parseBody(std::string_view bytes) {
  if (parser_->is_done()) return {0, ParseState::messageComplete};
  // Through as many chunks as the bytes hold, not one element per call.
  parser_->eager(true);
  boost::beast::error_code ec;
  const std::size_t n = parser_->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != http::error::need_more) {
    if (ec == http::error::body_limit) return fail(400, "request body too large");
    return fail(400, "malformed request body");
  }
  return {n, parser_->is_done() ? ParseState::messageComplete : ParseState::needMore};
}

void RequestParser::Beast::on_request_impl(http::verb method, string_view methodText,
                                           string_view target, int version, error_code&) {
  HTTPServerRequest& request = *owner_.request_;
  // The parser itself refuses every version but 1.0 and 1.1.
  request.httpVersion = version == 10 ? HTTPVersion::HTTP_1_0 : HTTPVersion::HTTP_1_1;
  request.method = std::string_view(methodText.data(), methodText.size());
  request.requestURI = std::string_view(target.data(), target.size());
  owner_.isHead_ = method == http::verb::head;
}

void RequestParser::Beast::on_field_impl(http::field name, string_view nameText, string_view value,
                                         error_code&) {
  // Trailer lines of a chunked body arrive here too; they are not part of the head.
  if (!owner_.inHead_) return;
  const std::string_view text(value.data(), value.size());
  owner_.request_->headers.add(std::string_view(nameText.data(), nameText.size()), text);
  switch (name) {
    case http::field::connection:
      if (owner_.connection_.data() == nullptr) owner_.connection_ = text;
      break;
    case http::field::expect:
      if (owner_.expect_.data() == nullptr) owner_.expect_ = text;
      break;
    case http::field::host:
      if (!owner_.hasHost_) owner_.request_->host = text;
      owner_.hasHost_ = true;
      break;
    default:
      break;
  }
}

void RequestParser::Beast::on_header_impl(error_code& ec) {
  HTTPServerRequest& request = *owner_.request_;
  owner_.inHead_ = false;
  const bool http11 = request.httpVersion == HTTPVersion::HTTP_1_1;
  if (http11 && !owner_.hasHost_) {
    owner_.fail(400, "missing Host header");
    ec = http::error::bad_value;
    return;
  }
  // A Connection header keeps the connection only when its whole value is "keep-alive".
  request.persistent = owner_.connection_.data() != nullptr
                           ? headerNameEquals(owner_.connection_, "keep-alive")
                           : http11;
  // An interim response means nothing to an HTTP/1.0 client.
  owner_.expectContinue_ = http11 && headerNameEquals(owner_.expect_, "100-continue");
}

}  // namespace larch
