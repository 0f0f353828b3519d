#pragma once
// Splits what a server wrote on one connection into its responses, checking the form of each.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

/// One response as it appeared on the wire.
struct WireResponse {
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first value of header `name` (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return (a | 0x20) == (b | 0x20);
          }))
        return v;
    }
    return std::nullopt;
  }
  bool interim() const noexcept { return status >= 100 && status < 200; }
};

/// The responses found, and where splitting stopped when the bytes weren't all well-formed.
struct WireTranscript {
  std::vector<WireResponse> responses;
  /// Empty when every byte belonged to a well-formed response.
  std::string error;
};

/// Splits `bytes`. A 1xx response has no body; every other has exactly "Content-Length"
/// bytes, except the 200 answers that `headAnswers` marks, in order, as answers to HEAD, and a
/// last error answer, which may answer HEAD.
inline WireTranscript splitResponses(std::string_view bytes, const std::vector<bool>& headAnswers = {}) {
  WireTranscript t;
  std::size_t answers = 0;
  const auto fail = [&](std::string why) {
    t.error = std::move(why) + " at byte " + std::to_string(bytes.size());
    return t;
  };
  while (!bytes.empty()) {
    WireResponse r;
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return fail("unterminated response head");
    std::string_view head = bytes.substr(0, headEnd + 2);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 13 || !statusLine.starts_with("HTTP/1.") ||
        (statusLine[7] != '0' && statusLine[7] != '1') || statusLine[8] != ' ' || statusLine[12] != ' ')
      return fail("malformed status line \"" + std::string(statusLine) + "\"");
    for (std::size_t i = 9; i < 12; ++i) {
      if (statusLine[i] < '0' || statusLine[i] > '9') return fail("malformed status code");
    }
    r.version = std::string(statusLine.substr(0, 8));
    r.status = (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
    r.reason = std::string(statusLine.substr(13));
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
      const std::size_t end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) return fail("malformed header line");
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
      head.remove_prefix(end + 2);
    }
    bytes.remove_prefix(headEnd + 4);
    if (!r.interim()) {
      const auto length = r.header("Content-Length");
      if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos ||
          length->size() > 9)
        return fail("missing or malformed Content-Length");
      std::size_t n = std::stoul(*length);
      if (r.status == 200 && answers < headAnswers.size() && headAnswers[answers++]) n = 0;
      // An error answer to a HEAD request declares its body but ends the output without it.
      if (r.status >= 400 && bytes.empty()) n = 0;
      if (n > bytes.size()) return fail("body shorter than its Content-Length");
      r.body = std::string(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    t.responses.push_back(std::move(r));
  }
  return t;
}

}  // namespace testing_support
