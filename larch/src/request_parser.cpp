#include "request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace larch {

namespace http = boost::beast::http;

namespace {

// Beast's own head limit stays above ours, so that ours decides exactly.
constexpr std::size_t headLimitSlack = 64;

bool isRegNameChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

/// Whether `host` is a Host value of the form host[:port] (empty is allowed).
bool validHost(std::string_view host) noexcept {
  std::size_t i = 0;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return false;
    }
    i = close + 1;
  } else {
    while (i < host.size() && host[i] != ':') {
      if (!isRegNameChar(host[i])) return false;
      ++i;
    }
  }
  if (i == host.size()) return true;
  if (host[i] != ':') return false;
  for (char c : host.substr(i + 1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void RequestParser::TransferCodings::add(std::string_view value) noexcept {
  ++fields;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    coding = trimmed(coding.substr(0, coding.find(';')));
    if (coding.empty()) continue;
    lastIsChunked = headerNameEquals(coding, "chunked");
    if (lastIsChunked) {
      ++chunked;
    } else {
      ++others;
    }
  }
}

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
  connectionFields_ = 0;
  keepAliveFields_ = 0;
  expect_ = {};
  hostFields_ = 0;
  contentLength_ = false;
  codings_ = {};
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
  // One empty line before the request line is tolerated.
  const std::size_t start = bytes.starts_with("\r\n") ? 2 : 0;
  // The parser is given the head only once it is whole: it consumes a complete start line on
  // its own, which would leave views into bytes the caller may still move. Lines end in CR LF;
  // a folded line is refused, since the parser would join it in memory of its own.
  std::size_t headLength = 0;
  std::size_t i = std::max(scanned_, start);
  for (;;) {
    const void* lf = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
    if (lf == nullptr) {
      scanned_ = bytes.size();
      break;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    if (i == 0 || bytes[i - 1] != '\r') return fail(400, "line not ended by CR LF");
    if (i >= start + 3 && bytes[i - 2] == '\n' && bytes[i - 3] == '\r') {
      headLength = i + 1;
      break;
    }
    if (i + 1 == bytes.size()) {
      // What follows this line end decides whether it is a fold; look again with more bytes.
      scanned_ = i;
      break;
    }
    if (bytes[i + 1] == ' ' || bytes[i + 1] == '\t') return fail(400, "folded header line");
    ++i;
  }
  if (headLength == 0) {
    if (bytes.size() > limits_.maxHeadSize) return fail(413, "request head too large");
    return {0, ParseState::needMore};
  }
  if (headLength > limits_.maxHeadSize) return fail(413, "request head too large");
  const std::string_view head = bytes.substr(start, headLength - start);

  boost::beast::error_code ec;
  const std::size_t n = parser_->put(boost::asio::buffer(head.data(), head.size()), ec);
  if (!errorReason_.empty()) return {0, ParseState::failed};
  if (ec == http::error::body_limit) return fail(400, "request body too large");
  if (ec || n != head.size() || !parser_->is_header_done()) return fail(400, "malformed request");
  return {headLength, parser_->is_done() ? ParseState::messageComplete : ParseState::headComplete};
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
      ++owner_.connectionFields_;
      if (headerNameEquals(text, "keep-alive")) ++owner_.keepAliveFields_;
      break;
    case http::field::expect:
      if (owner_.expect_.data() == nullptr) owner_.expect_ = text;
      break;
    case http::field::host:
      if (owner_.hostFields_++ == 0) owner_.request_->host = text;
      break;
    case http::field::content_length:
      owner_.contentLength_ = true;
      break;
    case http::field::transfer_encoding:
      owner_.codings_.add(text);
      break;
    default:
      break;
  }
}

void RequestParser::Beast::on_header_impl(error_code& ec) {
  HTTPServerRequest& request = *owner_.request_;
  owner_.inHead_ = false;
  const bool http11 = request.httpVersion == HTTPVersion::HTTP_1_1;
  const auto refuse = [&](int status, std::string_view reason) {
    owner_.fail(status, reason);
    ec = http::error::bad_value;
  };
  if (http11 && owner_.hostFields_ == 0) return refuse(400, "missing Host header");
  if (owner_.hostFields_ > 1) return refuse(400, "more than one Host header");
  if (!validHost(request.host)) return refuse(400, "malformed Host header");

  // Framing: a body is delimited either by its length or by chunks, never both, and only by
  // chunks when chunked is the last coding; any other arrangement could let the body be read
  // as another request.
  const TransferCodings& codings = owner_.codings_;
  if (codings.fields > 0) {
    if (!http11) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (owner_.contentLength_) return refuse(400, "both Transfer-Encoding and Content-Length");
    if (!codings.lastIsChunked || codings.chunked != 1) return refuse(400, "chunked is not the final coding");
    if (codings.others > 0) return refuse(501, "unsupported transfer coding");
  }

  // Connection keeps the connection only when every one of its values is "keep-alive".
  request.persistent = owner_.connectionFields_ > 0 ? owner_.connectionFields_ == owner_.keepAliveFields_ : http11;
  // An interim response means nothing to an HTTP/1.0 client.
  owner_.expectContinue_ = http11 && headerNameEquals(owner_.expect_, "100-continue");
}

}  // namespace larch
