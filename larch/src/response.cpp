/*
 * Formats HTTP/1 responses as text into the connection's output buffer. A handler calls
 * `writeBody`, which completes the headers, has the `ResponseWriter` append the status line and
 * header block once, and then appends the body. `reset` has to run before that, since it sets the
 * `writer_` that `writeBody` goes through. `appendErrorResponse` takes a separate path: it needs
 * no response object and writes straight into the string it is given.
 */
#include "response.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "date.hpp"
#include "larch/exception.hpp"

namespace larch {

namespace {

constexpr std::string_view defaultContentType = "text/plain; charset=UTF-8";

// A 64-bit value has at most 20 digits, so 24 characters suffice and the error code of `to_chars`
// needs no check.
void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendStatusLine(std::string& out, HTTPVersion version, int status, std::string_view phrase) {
  out.append(toString(version));
  out.push_back(' ');
  if (status < 0) {
    out.push_back('-');
    // Widened before negating, because the lowest `int` has no positive `int` counterpart.
    appendNumber(out, static_cast<std::uint64_t>(-static_cast<std::int64_t>(status)));
  } else {
    appendNumber(out, static_cast<std::uint64_t>(status));
  }
  // The space stays even when the phrase is empty: status 299 without a phrase gives "HTTP/1.1 299
  // " and then the line end.
  out.push_back(' ');
  out.append(phrase);
  out.append("\r\n");
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

void HTTPServerResponse::writeBody(std::string_view data, std::string_view contentType) {
  // A type passed in replaces the one in the headers; an empty one keeps what the handler set, or
  // falls back to the default.
  if (!contentType.empty()) {
    headers.set("Content-Type", contentType);
  } else if (!headers.contains("Content-Type")) {
    headers.set("Content-Type", defaultContentType);
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, data.size()).ptr;
  headers.set("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));

  // The headers must be final here, as `writeHeader` serializes them at once. The first call also
  // fixes the declared length; later calls can't raise it.
  if (!headerWritten_) {
    declaredLength_ = data.size();
    writer_->writeHeader(*this);
  }
  if (isHeadResponse_) return;
  // `bodyWritten_` doesn't pass `declaredLength_`, so the subtraction can't wrap. After a first
  // call with 13 bytes the room left is 0, and a second call with even one byte throws.
  if (data.size() > declaredLength_ - bodyWritten_) throw Exception("Writing past end of output stream.");
  writer_->writeBody(data);
  bodyWritten_ += data.size();
}

namespace detail {

void ResponseWriter::reset(HTTPServerResponse& res, bool headResponse) {
  res.httpVersion = HTTPVersion::HTTP_1_1;
  res.statusCode = 200;
  res.statusPhrase.clear();
  res.headers.clear();
  res.headerWritten_ = false;
  res.isHeadResponse_ = headResponse;
  res.declaredLength_ = 0;
  res.bodyWritten_ = 0;
  // The response keeps a plain pointer, so this writer must outlive its use of it.
  res.writer_ = this;
}

void ResponseWriter::writeHeader(HTTPServerResponse& res) {
  // Counted as written before any byte goes out, so a failed write still counts.
  res.headerWritten_ = true;
  if (broken_) throw Exception("Error writing data to socket.");
  appendStatusLine(out_, res.httpVersion, res.statusCode,
                   res.statusPhrase.empty() ? reasonPhrase(res.statusCode) : res.statusPhrase);
  for (std::size_t i = 0; i < res.headers.size(); ++i) {
    const HeaderField field = res.headers[i];
    appendHeaderLine(out_, field.name, field.value);
  }
  out_.append("\r\n");
}

void ResponseWriter::writeBody(std::string_view data) {
  if (broken_) throw Exception("Error writing data to socket.");
  out_.append(data);
}

std::string_view reasonPhrase(int status) noexcept {
  // Codes outside three digits have no phrase. Beast answers a code it doesn't know with a
  // placeholder text, which is turned into an empty phrase below.
  if (status < 100 || status > 999) return {};
  const auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (phrase == "<unknown-status>") return {};
  return std::string_view(phrase.data(), phrase.size());
}

void appendErrorResponse(std::string& out, HTTPVersion version, int status,
                         std::string_view serverString, std::time_t requestTime, bool head) {
  const std::string_view phrase = reasonPhrase(status);
  // Body: "<status> <phrase>\n".
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  const std::string_view code(digits, static_cast<std::size_t>(end - digits));
  // Must match the bytes appended at the end. For 404 that is "404", a space, "Not Found" and a
  // newline: 3 + 1 + 9 + 1 = 14.
  const std::size_t bodyLength = code.size() + 1 + phrase.size() + 1;

  appendStatusLine(out, version, status, phrase);
  if (!serverString.empty()) appendHeaderLine(out, "Server", serverString);
  appendHeaderLine(out, "Date", httpDate(requestTime));
  appendHeaderLine(out, "Content-Type", defaultContentType);
  out.append("Content-Length: ");
  appendNumber(out, bodyLength);
  out.append("\r\nConnection: close\r\n\r\n");
  if (head) return;
  out.append(code);
  out.push_back(' ');
  out.append(phrase);
  out.push_back('\n');
}

}  // namespace detail
}  // namespace larch
