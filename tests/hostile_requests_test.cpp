// Hostile and malformed requests through the real connection loop, on an in-memory
// connection: each request arrives whole and split in two at every byte offset, and the
// answers must not depend on where the split falls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "larch/log.hpp"
#include "support/connection_checks.hpp"
#include "support/memory_stream.hpp"
#include "support/wire_responses.hpp"

using testing_support::BufferBounds;
using testing_support::connectionViolations;
using testing_support::MemoryPeer;
using testing_support::RecordingHello;
using testing_support::serveInMemory;
using testing_support::splitResponses;
using testing_support::WireTranscript;

namespace {

constexpr std::size_t everyOffset = static_cast<std::size_t>(-1);

struct HostileCase {
  const char* name;
  std::string request;
  /// The final answers' statuses, in order.
  std::vector<int> statuses;
  /// Whether the server ends the connection before the client closes it.
  bool serverCloses;
  /// Whether "100 Continue" comes before the first answer.
  bool interim = false;
  /// Splits fall at every offset up to here, then at a stride: past it a long request only
  /// repeats the same bytes.
  std::size_t everyOffsetUpTo = everyOffset;
  /// The most bytes the server may read before it ends the connection: for a line that never
  /// ends, one full input buffer after the head.
  std::optional<std::size_t> maxRead = std::nullopt;
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
// Answering this would mean a body was taken for a request.
const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

std::string chunkedPost(const std::string& codings, const std::string& extraHeaders = "") {
  return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings + "\r\n" + extraHeaders + "\r\n";
}

/// A GET whose head, with the empty line, is exactly `size` bytes.
std::string headOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: \r\n\r\n";
  head.insert(head.size() - 4, size - head.size(), 'a');
  return head;
}

std::string chunkedOverTheLimit() {
  std::string body;
  for (int i = 0; i < 2; ++i) body += "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
  return chunkedPost("chunked") + body + "1\r\nc\r\n0\r\n\r\n" + get;
}

/// What one run showed.
struct Outcome {
  std::vector<int> statuses;
  int interims = 0;
  bool interimFirst = false;
  bool serverCloses = false;
  std::size_t bytesRead = 0;
  std::vector<std::string> violations;
};

std::string describe(const Outcome& o) {
  std::ostringstream s;
  s << "statuses {";
  for (int st : o.statuses) s << ' ' << st;
  s << " } interims " << o.interims << " serverCloses " << o.serverCloses << " read " << o.bytesRead;
  for (const std::string& v : o.violations) s << "\n  violation: " << v;
  return s.str();
}

class HostileRequests : public ::testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    // Failures to drop a body are logged at error level; thousands of runs would flood the output.
    larch::setLogLevel(larch::LogLevel::none);
  }
  static void TearDownTestSuite() { larch::setLogLevel(larch::LogLevel::info); }

  Outcome run(const std::vector<std::string>& chunks, const std::string& input) {
    hello_.calls.clear();
    const auto peer = serveInMemory(ctx_, chunks);
    const WireTranscript wire = splitResponses(peer->written, hello_.headAnswers());
    Outcome o;
    for (const auto& r : wire.responses) {
      if (r.interim()) {
        if (o.statuses.empty()) o.interimFirst = true;
        ++o.interims;
      } else {
        o.statuses.push_back(r.status);
      }
    }
    o.serverCloses = peer->shutdownBeforeEof;
    o.bytesRead = peer->bytesRead;
    o.violations = connectionViolations(*peer, hello_.calls, input, wire, testing_support::boundsFor(ctx_));
    return o;
  }

  RecordingHello hello_;
  larch::detail::ListenerContext ctx_{larch::HTTPServerSettings{}, hello_.handler()};
};

/// 0 (the whole request in one read), then each offset where the request is split in two.
std::vector<std::size_t> splitsOf(const HostileCase& c) {
  std::vector<std::size_t> splits{0};
  const std::size_t n = c.request.size();
  const std::size_t dense = std::min(n - 1, c.everyOffsetUpTo);
  for (std::size_t i = 1; i <= dense; ++i) splits.push_back(i);
  if (dense + 1 < n) {
    const std::size_t stride = std::max<std::size_t>(1, (n - dense) / 64);
    for (std::size_t i = dense + stride; i + 8 < n; i += stride) splits.push_back(i);
    for (std::size_t i = std::max(dense + 1, n - 8); i < n; ++i) splits.push_back(i);
  }
  return splits;
}

TEST_P(HostileRequests, GetTheSameAnswersWhereverTheReadsSplit) {
  const HostileCase& c = GetParam();
  std::size_t failing = 0;
  std::string first;
  const auto splits = splitsOf(c);
  for (const std::size_t split : splits) {
    std::vector<std::string> chunks{c.request};
    if (split != 0) chunks = {c.request.substr(0, split), c.request.substr(split)};
    const Outcome o = run(chunks, c.request);
    bool ok = o.violations.empty() && o.statuses == c.statuses && o.serverCloses == c.serverCloses &&
              o.interims == (c.interim ? 1 : 0) && o.interimFirst == c.interim;
    if (c.maxRead) ok = ok && o.bytesRead <= *c.maxRead;
    if (!ok && failing++ == 0) first = "split at " + std::to_string(split) + ": " + describe(o);
  }
  EXPECT_EQ(failing, 0u) << "of " << splits.size() << " runs; first: " << first;
}

const std::size_t inputCapacity = larch::detail::inputCapacityFor(larch::HTTPServerSettings{});

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileRequests,
    ::testing::Values(
        // Framing that a proxy in front could read differently: refused, and the bytes after
        // it are never taken for a request.
        HostileCase{"teGzip", chunkedPost("gzip") + "0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teChunkedThenIdentity", chunkedPost("chunked, identity") + "0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teXchunked", chunkedPost("xchunked") + "0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teEmpty", chunkedPost("") + "0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teInHttp10",
                    "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teIdentityWithContentLength",
                    chunkedPost("identity", "Content-Length: 5\r\n") + "0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teChunkedWithContentLength",
                    chunkedPost("chunked", "Content-Length: 5\r\n") + "0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teChunkedTwiceInOneLine", chunkedPost("chunked, chunked") + "0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teChunkedTwiceInTwoLines",
                    chunkedPost("chunked", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled, {400}, true},
        HostileCase{"teGzipThenChunked", chunkedPost("gzip, chunked") + "0\r\n\r\n" + smuggled, {501}, true},
        HostileCase{"conflictingContentLength",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef" + smuggled,
                    {400},
                    true},

        // Host.
        HostileCase{"hostMissing", "GET / HTTP/1.1\r\n\r\n" + get, {400}, true},
        HostileCase{"hostTwice", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + get, {400}, true},
        HostileCase{"hostBrace", "GET / HTTP/1.1\r\nHost: {\r\n\r\n" + get, {400}, true},
        HostileCase{"hostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n" + get, {400}, true},
        HostileCase{"hostEmpty", "GET / HTTP/1.1\r\nHost: \r\n\r\n" + get, {200, 200}, false},

        // Limits.
        HostileCase{"headOf8192", headOfSize(8192) + get, {200, 200}, false},
        HostileCase{"headOf8193", headOfSize(8193) + get, {413}, true},
        HostileCase{"declaredBodyOverLimit",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n" + get, {400}, true},
        HostileCase{"chunkedBodyOverLimit", chunkedOverTheLimit(), {200}, true, false, 200},
        HostileCase{"chunkExtensionThatNeverEnds", chunkedPost("chunked") + "5;ext=" + std::string(64 * 1024, 'e'),
                    {200}, true, false, inputCapacity + 512, inputCapacity + chunkedPost("chunked").size()},
        HostileCase{"trailerLineThatNeverEnds",
                    chunkedPost("chunked") + "0\r\nX-Trailer: " + std::string(64 * 1024, 't'),
                    {200}, true, false, inputCapacity + 512, inputCapacity + chunkedPost("chunked").size()},

        // Line structure.
        HostileCase{"oneLeadingEmptyLine", "\r\n" + get, {200}, false},
        HostileCase{"emptyLineAfterABody",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody\r\n" + get, {200, 200}, false},
        HostileCase{"twoLeadingEmptyLines", "\r\n\r\n" + get, {400}, true},
        HostileCase{"foldedHeaderLine", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n" + get, {400}, true},
        HostileCase{"bareLf", "GET / HTTP/1.1\nHost: x\n\n" + get, {400}, true},
        HostileCase{"bareLfInOneHeaderLine", "GET / HTTP/1.1\r\nHost: x\nX-A: a\r\n\r\n" + get, {400}, true},
        HostileCase{"garbage", std::string("\x01\x02 nonsense\r\n\r\n") + get, {400}, true},
        HostileCase{"badHeaderLine", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n" + get, {400}, true},
        HostileCase{"badContentLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n" + get, {400}, true},
        HostileCase{"spaceInMethod", "G T / HTTP/1.1\r\nHost: x\r\n\r\n" + get, {400}, true},
        HostileCase{"unsupportedVersion", "GET / HTTP/2.0\r\nHost: x\r\n\r\n" + get, {400}, true},

        // Interim answers: for HTTP/1.1 only.
        HostileCase{"expectContinueHttp11",
                    "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody" + get,
                    {200, 200},
                    false,
                    true},
        HostileCase{"expectContinueHttp10",
                    "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody" + smuggled,
                    {200},
                    true},

        // Well-formed neighbours of the rows above, so the table shows what is accepted.
        HostileCase{"pipelined", get + get, {200, 200}, false},
        HostileCase{"headThenGet", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get, {200, 200}, false},
        HostileCase{"chunkedWithExtensionAndTrailer",
                    chunkedPost("chunked") + "5;ext=1\r\nhello\r\n0\r\nX-T: t\r\n\r\n" + get,
                    {200, 200},
                    false},
        HostileCase{"http10Closes", "GET / HTTP/1.0\r\n\r\n" + smuggled, {200}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that doesn't read: the server takes no more requests while its answers wait.
TEST(SlowReader, PipelinedRequestsWaitForTheAnswersToBeTaken) {
  larch::setLogLevel(larch::LogLevel::none);
  RecordingHello hello;
  larch::detail::ListenerContext ctx{larch::HTTPServerSettings{}, hello.handler()};
  std::string burst;
  for (int i = 0; i < 4000; ++i) burst += get;
  for (const std::size_t window : {1u, 7u, 4096u}) {
    hello.calls.clear();
    const auto peer = serveInMemory(ctx, {burst}, window);
    const WireTranscript wire = splitResponses(peer->written, hello.headAnswers());
    const auto violations = connectionViolations(*peer, hello.calls, burst, wire, testing_support::boundsFor(ctx));
    EXPECT_TRUE(violations.empty()) << "window " << window << ": " << violations.front();
    EXPECT_EQ(wire.responses.size(), 4000u) << "window " << window;
    EXPECT_EQ(peer->readWhileWriteBlocked, 0u) << "window " << window;
    EXPECT_LE(peer->largestWriteOffer, larch::detail::flushThreshold + 1024) << "window " << window;
  }
  larch::setLogLevel(larch::LogLevel::info);
}

}  // namespace
