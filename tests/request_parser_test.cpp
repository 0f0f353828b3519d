// The request parser, fed the way a connection feeds it: each message arrives in two reads,
// split at each byte offset that `splits` lists, and the outcome must not depend on where the
// split falls.

#include "request_parser.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larch {

// GoogleTest finds this by argument-dependent lookup, which is why it stands in the namespace of
// ParseState and not in the unnamed one below. The switch has no default, so compilers that check
// enum switches can point out a state added later.
void PrintTo(ParseState state, std::ostream* os) {
  switch (state) {
    case ParseState::needMore:
      *os << "needMore";
      return;
    case ParseState::headComplete:
      *os << "headComplete";
      return;
    case ParseState::messageComplete:
      *os << "messageComplete";
      return;
    case ParseState::failed:
      *os << "failed";
      return;
  }
}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// First the largest head, 8192 bytes, then the largest body, 2097152 bytes (2 MiB). The table
// tests both edges: a head of 8192 passes and 8193 gives 413, a Content-Length of 2097152 passes
// and 2097153 gives 400.
constexpr RequestLimits limits{8192, 2097152};

/// Where one message left the parser, with what the request carried.
struct Outcome {
  /// What `parseHead` ended with.
  ParseState head = ParseState::needMore;
  /// What the message ended with once every byte was offered: `needMore` when it stays incomplete.
  ParseState end = ParseState::needMore;
  // Filled in only when the message failed and 0 otherwise.
  int errorStatus = 0;
  /// Bytes taken from the stream by head and body.
  std::size_t consumed = 0;
  // The texts are owned copies, so an outcome stays valid after the feed parses its next message
  // or is destroyed.
  std::string method;
  std::string requestURI;
  HTTPVersion httpVersion = HTTPVersion::HTTP_1_1;
  bool persistent = false;
  bool expectsContinue = false;
  bool isHead = false;
  std::string host;
  Fields headers;

  // Compares every field, so whatever may differ between splits, or has no meaning for a failed
  // message, has to be blanked by `normalized` first.
  bool operator==(const Outcome&) const = default;
};

// Used in the failure messages of the split test. The two states go through PrintToString, which
// picks up the PrintTo above and shows their names.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{head=" << ::testing::PrintToString(o.head) << " end=" << ::testing::PrintToString(o.end)
     << " errorStatus=" << o.errorStatus << " consumed=" << o.consumed << " method=" << o.method
     << " requestURI=" << o.requestURI << " version=" << toString(o.httpVersion)
     << " persistent=" << o.persistent << " expectsContinue=" << o.expectsContinue << " isHead=" << o.isHead
     << " host=" << o.host << " headers=[";
  for (const auto& [name, value] : o.headers) os << name << ": " << value << "; ";
  return os << "]}";
}

// A refused or unfinished head leaves nothing else to compare; a refused body leaves the head,
// but how much of the body went before the refusal depends on the split.
Outcome normalized(Outcome o) {
  // Applied to both sides of the comparison, by `Feed::next` to what was seen and by `toOutcome`
  // to what is expected. A refused head therefore compares equal although the expectation still
  // carries defaults such as method "GET" and host "x".
  if (o.head == ParseState::failed || o.head == ParseState::needMore)
    return {.head = o.head, .end = o.end, .errorStatus = o.errorStatus};
  if (o.end == ParseState::failed) {
    // With a body whose second chunk is refused, one split may have taken the first chunk in an
    // earlier call and another not, so the count is dropped. The status and the head's fields are
    // still compared.
    o.consumed = 0;
  } else {
    // No failure on this path, so a status has no meaning and is cleared on both sides.
    o.errorStatus = 0;
  }
  return o;
}

/// The bytes of `wire` arrive as its first `split` bytes, then the rest; the parser is driven
/// as the connection drives it.
class Feed {
 public:
  // Only a view of `wire` is kept, so the caller's string must outlive the feed. A split equal to
  // the whole length delivers everything in the first read and leaves nothing for a second.
  Feed(std::string_view wire, std::size_t split) : wire_(wire) {
    // Reserved up front: the request's fields are views into these bytes.
    buffer_.reserve(wire.size());
    buffer_.append(wire.substr(0, split));
  }

  /// Parses one message starting at the first unconsumed byte.
  Outcome next() {
    // Parser and request are reused for each message on the connection, so both start afresh here.
    // The buffer and the position in it are kept, which is how a second call reaches the pipelined
    // request.
    parser_.reset(limits, request_);
    Outcome o;
    ParseStep step;
    // The head is offered again from its first byte after each read, until it is complete.
    while ((step = parser_.parseHead(unread())).state == ParseState::needMore && receive()) {
    }
    // For a message without a body, and for a refused or unfinished head, the head's state is also
    // the final one. Only headComplete leads on to the body below, which then replaces `end`.
    o.head = o.end = step.state;
    // Counted once, after the loop: an unfinished head is offered again from its first byte, so
    // the position must not move between attempts.
    begin_ += step.consumed;
    if (step.state == ParseState::headComplete) {
      // The body is offered from where the last call stopped.
      for (;;) {
        step = parser_.parseBody(unread());
        // Unlike the head, the body advances after each call, also when more is needed, so that no
        // body byte is offered twice.
        begin_ += step.consumed;
        // Stops when the body is complete or refused, or when it wants more and everything has
        // arrived. In the last case needMore stays as the end state, as for a Content-Length of 10
        // followed by only "half".
        if (step.state != ParseState::needMore || !receive()) break;
      }
      o.end = step.state;
    }
    if (o.end != ParseState::failed)
      EXPECT_EQ(parser_.messageComplete(), o.end == ParseState::messageComplete);
    // Measured from the start of this message and not of the buffer. For a second message the
    // count thus leaves out the first one, and the test can compare it with the size of the
    // pipelined request alone.
    o.consumed = begin_ - start_;
    start_ = begin_;
    if (o.end == ParseState::failed) o.errorStatus = parser_.errorStatus();
    o.method = request_.method;
    o.requestURI = request_.requestURI;
    o.httpVersion = request_.httpVersion;
    o.persistent = request_.persistent;
    o.expectsContinue = parser_.expectsContinue();
    o.isHead = parser_.isHead();
    o.host = request_.host;
    // Copies each name and value out of the request, in the order received and with repeated names
    // kept, so two Connection lines give two entries.
    for (const HeaderField& f : request_.headers) o.headers.emplace_back(f.name, f.value);
    return normalized(std::move(o));
  }

 private:
  // Everything received but not yet consumed, which may include the beginning of the next message.
  // The parser has to stop at the right byte by itself.
  std::string_view unread() const { return std::string_view(buffer_).substr(begin_); }

  // Delivers all that is left in a single read and returns false once nothing remains. There are
  // at most two reads per feed, and a second message usually finds its bytes already here.
  bool receive() {
    if (buffer_.size() == wire_.size()) return false;
    // The buffer's size is also the number of bytes delivered so far, so it serves as the offset
    // of the rest. The space reserved in the constructor keeps this append from moving the bytes
    // that earlier views point to.
    buffer_.append(wire_.substr(buffer_.size()));
    return true;
  }

  std::string_view wire_;
  std::string buffer_;
  // The first byte not yet consumed; `start_` is where the current message began. They are equal
  // between messages, and their difference is the size consumed.
  std::size_t begin_ = 0;
  std::size_t start_ = 0;
  RequestParser parser_;
  HTTPServerRequest request_;
};

/// What a case expects; a good message takes all of its bytes. A refused or unfinished head
/// compares only `head`, `end` and `errorStatus`.
struct Expected {
  // The defaults describe the plain request "GET / HTTP/1.1" with "Host: x", so a case lists only
  // what differs from it. A message with a body to read must set `head` to headComplete, since its
  // head alone doesn't finish it.
  ParseState head = ParseState::messageComplete;
  ParseState end = ParseState::messageComplete;
  int errorStatus = 0;
  std::string method = "GET";
  std::string requestURI = "/";
  HTTPVersion httpVersion = HTTPVersion::HTTP_1_1;
  bool persistent = true;
  bool expectsContinue = false;
  bool isHead = false;
  std::string host = "x";
  // Setting this replaces the whole list, so a case that adds a header has to repeat the Host
  // line.
  Fields headers = {{"Host", "x"}};
};

struct Case {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and made of
  // letters and digits without spaces.
  std::string name;
  std::string message;
  Expected expected;
  /// A request pipelined after the message, which must be left for the next parse.
  std::string next;
};

// Turns the short expectation into a full outcome that can be compared with ==. The expected size
// is that of the message alone, without `next`, so a parser that reads into the pipelined request
// fails the case. An incomplete body also counts in full: its bytes are taken as they come.
Outcome toOutcome(const Case& c) {
  const Expected& e = c.expected;
  return normalized({.head = e.head,
                     .end = e.end,
                     .errorStatus = e.errorStatus,
                     .consumed = c.message.size(),
                     .method = e.method,
                     .requestURI = e.requestURI,
                     .httpVersion = e.httpVersion,
                     .persistent = e.persistent,
                     .expectsContinue = e.expectsContinue,
                     .isHead = e.isHead,
                     .host = e.host,
                     .headers = e.headers});
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// For a head that is refused, where the body is never reached. The cases that fail later, inside a
// chunked body, write out their expectation instead, because there the head is complete and its
// fields are compared.
Expected refused(int status) {
  return Expected{.head = ParseState::failed, .end = ParseState::failed, .errorStatus = status};
}

// Appended to messages that leave the connection usable. The split test looks for its target
// "/next", so the two must change together.
const std::string pipelined = "GET /next HTTP/1.1\r\nHost: y\r\n\r\n";

constexpr std::string_view padStart = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
constexpr std::string_view padEnd = "\r\n\r\n";

// The fixed text takes 32 bytes before the padding and 4 after it, so a head of 8192 needs 8156
// letters and one of 8193 needs 8157. `headSize` must be at least 36, because the subtraction is
// unsigned and would wrap round below that.
std::string padding(std::size_t headSize) {
  return std::string(headSize - padStart.size() - padEnd.size(), 'p');
}

/// A GET whose head takes exactly `size` bytes, padded by one header line.
std::string headOfSize(std::size_t size) {
  return std::string(padStart) + padding(size) + std::string(padEnd);
}

/// The header list of `headOfSize(size)`.
Fields headOfSizeFields(std::size_t size) { return {{"Host", "x"}, {"X-Pad", padding(size)}}; }

// Some sizes need working out. The two chunks of ChunksOverLimitInTotal are 0x100000 and 0x100001
// bytes, together 2097153 and so one over the body limit, though each alone is within it.
// ChunkSizeOverLimit announces 0x200001, the same total, and must fail on the size line with no
// data sent. NulInHeaderValue gives its length of 35 explicitly, since a string built from the
// bare literal would end at the zero byte.
std::vector<Case> cases() {
  using enum ParseState;
  const auto http10 = HTTPVersion::HTTP_1_0;
  return {
      // The request line and the head.
      {"Get11WithHost",
       "GET /index.html?x=1 HTTP/1.1\r\nHost: example.org:8080\r\nAccept: */*\r\n\r\n",
       {.requestURI = "/index.html?x=1",
        .host = "example.org:8080",
        .headers = {{"Host", "example.org:8080"}, {"Accept", "*/*"}}}},
      {"Get11Pipelined", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}, pipelined},
      {"HeaderValuesTrimmed",
       "GET / HTTP/1.1\r\nhost:x\r\nX-A: \t a b \t\r\nX-Empty:\r\n\r\n",
       {.headers = {{"host", "x"}, {"X-A", "a b"}, {"X-Empty", ""}}}},
      {"Http10WithoutHost",
       "GET / HTTP/1.0\r\n\r\n",
       {.httpVersion = http10, .persistent = false, .host = "", .headers = {}}},
      {"Http11WithoutHost", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", refused(400)},
      {"Head",
       "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n",
       {.method = "HEAD", .requestURI = "/h", .isHead = true},
       pipelined},
      {"UnknownMethod",
       "PURGE /cache HTTP/1.1\r\nHost: x\r\n\r\n",
       {.method = "PURGE", .requestURI = "/cache"}},

      // Whether the connection stays open.
      {"Http11Close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {.persistent = false, .headers = {{"Host", "x"}, {"Connection", "close"}}}},
      {"Http11KeepAliveAmongOthers",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, foo\r\n\r\n",
       {.persistent = false, .headers = {{"Host", "x"}, {"Connection", "keep-alive, foo"}}}},
      {"Http11KeepAliveAnyCase",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n",
       {.headers = {{"Host", "x"}, {"Connection", "Keep-Alive"}}},
       pipelined},
      {"Http10NoConnection",
       "GET / HTTP/1.0\r\nHost: x\r\n\r\n",
       {.httpVersion = http10, .persistent = false}},
      {"Http10KeepAlive",
       "GET / HTTP/1.0\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n",
       {.httpVersion = http10, .headers = {{"Host", "x"}, {"Connection", "Keep-Alive"}}},
       pipelined},

      // Asking for "100 Continue".
      {"Expect100Continue11",
       "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc",
       {.head = headComplete,
        .method = "POST",
        .requestURI = "/up",
        .expectsContinue = true,
        .headers = {{"Host", "x"}, {"Expect", "100-Continue"}, {"Content-Length", "3"}}},
       pipelined},
      {"Expect100Continue10",
       "POST / HTTP/1.0\r\nExpect: 100-CONTINUE\r\nContent-Length: 0\r\n\r\n",
       {.method = "POST",
        .httpVersion = http10,
        .persistent = false,
        .host = "",
        .headers = {{"Expect", "100-CONTINUE"}, {"Content-Length", "0"}}}},
      {"ExpectOther11",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue-ish\r\n\r\n",
       {.headers = {{"Host", "x"}, {"Expect", "100-continue-ish"}}}},

      // Bodies by Content-Length.
      {"ContentLengthBody",
       "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
       {.head = headComplete,
        .method = "POST",
        .requestURI = "/form",
        .headers = {{"Host", "x"}, {"Content-Length", "11"}}},
       pipelined},
      {"ContentLengthBodyIncomplete",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf",
       {.head = headComplete,
        .end = needMore,
        .method = "POST",
        .headers = {{"Host", "x"}, {"Content-Length", "10"}}}},
      {"ContentLengthZero",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       {.method = "POST", .headers = {{"Host", "x"}, {"Content-Length", "0"}}},
       pipelined},
      {"ContentLengthAtLimit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n",
       {.head = headComplete,
        .end = needMore,
        .method = "POST",
        .headers = {{"Host", "x"}, {"Content-Length", "2097152"}}}},
      {"ContentLengthOverLimit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n",
       refused(400)},
      {"ContentLengthNotANumber", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n",
       refused(400)},
      {"ContentLengthListOfOneValue",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\nab",
       {.head = headComplete, .method = "POST", .headers = {{"Host", "x"}, {"Content-Length", "2, 2"}}},
       pipelined},
      {"ContentLengthWithSign", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\nab", refused(400)},
      {"ContentLengthNegative", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", refused(400)},
      {"ContentLengthConflicting",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", refused(400)},
      {"ContentLengthWithChunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       refused(400)},
      {"ChunkedWithContentLength",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       refused(400)},

      // Chunked bodies. Trailer lines belong to the body, not to the request's headers.
      {"ChunkedLastChunkWithExtensionAndTrailers",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0;name=\"a b\";flag\r\nX-Trailer: t\r\nX-Other: o\r\n\r\n",
       {.head = headComplete,
        .method = "POST",
        .requestURI = "/c",
        .headers = {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}},
       pipelined},
      {"ChunkedWithDataInSeveralChunks",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n",
       {.head = headComplete,
        .method = "POST",
        .requestURI = "/c",
        .headers = {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}},
       pipelined},
      {"ChunksOverLimitInTotal",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(0x100000, 'a') + "\r\n100001\r\n" + std::string(0x100001, 'b') + "\r\n0\r\n\r\n",
       {.head = headComplete,
        .end = failed,
        .errorStatus = 400,
        .method = "POST",
        .headers = {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}}},
      {"ChunkSizeOverLimit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200001\r\n",
       {.head = headComplete,
        .end = failed,
        .errorStatus = 400,
        .method = "POST",
        .headers = {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}}},
      {"BadChunkSize",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       {.head = headComplete,
        .end = failed,
        .errorStatus = 400,
        .method = "POST",
        .headers = {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}}},

      // The head limit.
      {"HeadAtLimit", headOfSize(8192), {.headers = headOfSizeFields(8192)}, pipelined},
      {"HeadOverLimit", headOfSize(8193), refused(413)},
      {"HeadFarOverLimit", headOfSize(20000), refused(413)},

      // Malformed heads.
      {"GarbageLine", "this is not http\r\n\r\n", refused(400)},
      {"ControlCharacterInMethod", "G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", refused(400)},
      {"SpaceInTarget", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", refused(400)},
      {"HeaderLineWithoutColon", "GET / HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", refused(400)},
      {"HeaderNameWithSpace", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", refused(400)},
      {"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", refused(400)},
      {"NulInHeaderValue", std::string("GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n", 35), refused(400)},
      {"BareLineFeedInHeader", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", refused(400)},
      {"CarriageReturnWithoutLineFeed", "GET / HTTP/1.1\r\nHost: x\r\n\rX\r\n\r\n", refused(400)},
      {"HeadWithoutEmptyLine", "GET / HTTP/1.1\r\nHost: x\r\n", {.head = needMore, .end = needMore}},

      // Framing that would let a body be read as another request, and hosts that are no host.
      {"TransferEncodingNotEndingInChunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       refused(400)},
      {"TransferEncodingChunkedThenIdentity",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", refused(400)},
      {"TransferEncodingChunkedTwice",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       refused(400)},
      {"TransferEncodingLookalike",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", refused(400)},
      {"TransferEncodingEmpty", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", refused(400)},
      {"TransferEncodingUnsupportedCoding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", refused(501)},
      {"TransferEncodingIdentityWithContentLength",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
       refused(400)},
      {"TransferEncodingInHttp10",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", refused(400)},
      {"HostTwice", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", refused(400)},
      {"HostWithBrace", "GET / HTTP/1.1\r\nHost: {\r\n\r\n", refused(400)},
      {"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", refused(400)},
      {"HostWithBadPort", "GET / HTTP/1.1\r\nHost: a:8o\r\n\r\n", refused(400)},
      {"HostEmpty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", {.host = "", .headers = {{"Host", ""}}}},
      {"HostIpv6WithPort",
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
       {.host = "[::1]:8080", .headers = {{"Host", "[::1]:8080"}}}},
      {"FoldedHeaderLine", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", refused(400)},
      {"BareLineFeedHead", "GET / HTTP/1.1\nHost: x\n\n", refused(400)},
      {"OneEmptyLineBeforeTheRequest",
       "\r\nGET /e HTTP/1.1\r\nHost: x\r\n\r\n",
       {.requestURI = "/e"},
       pipelined},
      {"TwoEmptyLinesBeforeTheRequest", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", refused(400)},
      {"ConnectionKeepAliveThenClose",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       {.persistent = false,
        .headers = {{"Host", "x"}, {"Connection", "keep-alive"}, {"Connection", "close"}}}},
  };
}

/// The first-read sizes to try: every one from 1 to all of `wire`; for a large message, every
/// one through its head and then a spread of a few hundred through the rest.
std::vector<std::size_t> splits(std::string_view wire) {
  // Twice the head limit, so every offset in a head of permitted size is tried, and also those
  // just beyond the limit.
  constexpr std::size_t everyOffsetUpTo = 16384;
  std::vector<std::size_t> result;
  // Starts at 1, so the first read is never empty. The last value, the full size, stands for a
  // message that arrives in one read.
  for (std::size_t k = 1; k <= std::min(wire.size(), everyOffsetUpTo); ++k) result.push_back(k);
  if (wire.size() > everyOffsetUpTo) {
    // A wire of 20000 bytes has 3616 beyond the dense part: 3616 / 300 is 12, plus 1 gives a
    // stride of 13 and 278 further offsets. The added 1 also keeps the stride from being 0, and
    // the loop from never ending, when fewer than 300 bytes are left over.
    const std::size_t stride = (wire.size() - everyOffsetUpTo) / 300 + 1;
    for (std::size_t k = everyOffsetUpTo + stride; k < wire.size(); k += stride) result.push_back(k);
    // The strided loop stops short of the full size, so the single-read case is added here exactly
    // once.
    result.push_back(wire.size());
  }
  return result;
}

class RequestParserSplit : public ::testing::TestWithParam<Case> {};

TEST_P(RequestParserSplit, SameOutcomeAtEverySplit) {
  const Case& c = GetParam();
  // Needs a name of its own because the feed only views it. The splits run over the pipelined
  // request too, so the first read may end inside the message, right after it or within the next
  // one.
  const std::string wire = c.message + c.next;
  const Outcome expected = toOutcome(c);
  // Failing offsets are collected instead of reported one by one: a broken case can fail at
  // thousands of them.
  std::vector<std::size_t> wrong;
  for (std::size_t split : splits(wire)) {
    // A new feed for each split, so that no parser state or buffer is left over from the previous
    // offset.
    Feed feed(wire, split);
    const Outcome first = feed.next();
    bool right = first == expected;
    // Only asked when the first message was right; after a wrong one the feed may stand at any
    // byte, and the second result would say nothing.
    if (right && !c.next.empty()) {
      // The pipelined request starts right after the message.
      const Outcome second = feed.next();
      right = second.end == ParseState::messageComplete && second.consumed == c.next.size() &&
              second.requestURI == "/next";
    }
    if (!right) {
      // Only the first mismatch is printed in full. The later ones are just counted.
      if (wrong.empty())
        ADD_FAILURE() << "first read of " << split << " of " << wire.size() << " bytes: " << first;
      wrong.push_back(split);
    }
  }
  // The first and last failing offsets hint at the cause: a failure at all of them points to the
  // parsing itself, a narrow range to a place where the input is cut.
  if (!wrong.empty())
    ADD_FAILURE() << wrong.size() << " splits fail, from " << wrong.front() << " to " << wrong.back()
                  << "; expected " << expected;
}

// Makes each table entry a test of its own, named after its case, so that one can be run alone
// with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, RequestParserSplit, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace larch
