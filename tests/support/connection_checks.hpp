#pragma once
// What must hold for every connection served in memory, whatever the client sent: the
// answers are well-formed and in order, at most one per request, nothing follows an error
// answer, no interim answer goes to HTTP/1.0, and the server's buffering stays bounded.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "larch/http_server.hpp"
#include "support/memory_stream.hpp"
#include "support/wire_responses.hpp"

namespace testing_support {

/// One call of the request handler, as the recording handler saw it.
struct HandlerCall {
  larch::HTTPVersion version = larch::HTTPVersion::HTTP_1_1;
  bool headResponse = false;
};

/// Answers every request with the greeting and records the call.
class RecordingHello {
 public:
  larch::HTTPServerRequestHandler handler() {
    return [this](larch::HTTPServerRequest& req, larch::HTTPServerResponse& res) {
      calls.push_back({req.httpVersion, res.isHeadResponse()});
      res.writeBody("Hello, World!", "");
    };
  }
  std::vector<bool> headAnswers() const {
    std::vector<bool> heads;
    for (const HandlerCall& c : calls) heads.push_back(c.headResponse);
    return heads;
  }

  std::vector<HandlerCall> calls;
};

/// How much the server may hold back.
struct BufferBounds {
  /// The most unsent output offered to one write.
  std::size_t output;
  /// The most bytes read while the client wasn't taking the server's output.
  std::size_t readWhileBlocked;
};

/// The bounds that follow from the framework's constants for a listener of `ctx`: the output
/// threshold plus one answer, and one input buffer.
inline BufferBounds boundsFor(const larch::detail::ListenerContext& ctx) {
  return {larch::detail::flushThreshold + 4096, larch::detail::inputCapacityFor(ctx.settings)};
}

/// How many requests `input` can hold at most: each head ends in its own empty line, and one
/// more may be refused before its head ends.
inline std::size_t requestBound(std::string_view input) {
  std::size_t heads = 0;
  for (std::size_t at = input.find("\r\n\r\n"); at != std::string_view::npos; at = input.find("\r\n\r\n", at + 1))
    ++heads;
  return heads + 1;
}

/// The violations of the invariants in what `peer` recorded; empty when all hold.
inline std::vector<std::string> connectionViolations(const MemoryPeer& peer, const std::vector<HandlerCall>& calls,
                                                     std::string_view input, const WireTranscript& wire,
                                                     const BufferBounds& bounds) {
  std::vector<std::string> v;
  const auto add = [&](std::string what) { v.push_back(std::move(what)); };
  if (peer.stalled) add("the connection's task waited for nothing that could come, or never ended");
  if (!peer.ended) add("the connection's task did not end");
  if (!peer.closedAt) add("the stream was never closed");
  if (!peer.shutdownAt) add("the sending side was never shut down");
  if (peer.writesAfterShutdown != 0) add("wrote after shutting down sending");
  if (peer.readsAfterClose != 0) add("read after closing");
  if (!wire.error.empty()) add("output not well-formed: " + wire.error);

  std::size_t finals = 0;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < wire.responses.size(); ++i) {
    const WireResponse& r = wire.responses[i];
    const std::string where = "response " + std::to_string(i) + " (" + std::to_string(r.status) + ")";
    const bool last = i + 1 == wire.responses.size();
    if (r.interim()) {
      if (r.status != 100 || r.version != "HTTP/1.1" || r.reason != "Continue" || !r.headers.empty())
        add(where + ": an interim answer other than \"HTTP/1.1 100 Continue\"");
      // The interim answer belongs to the request that the next answer, from the handler, answers.
      const bool followed = !last && wire.responses[i + 1].status == 200 && answered < calls.size();
      if (!followed) {
        add(where + ": an interim answer not followed by the handler's answer");
      } else if (calls[answered].version != larch::HTTPVersion::HTTP_1_1) {
        add(where + ": an interim answer to an HTTP/1.0 request");
      }
      continue;
    }
    ++finals;
    if (r.status == 200) {
      if (answered >= calls.size()) {
        add(where + ": more answers than handler calls");
      } else if (r.version != larch::toString(calls[answered].version)) {
        add(where + ": version " + r.version + " answers a request of another version");
      }
      ++answered;
    } else if (r.status >= 400 && r.status <= 599) {
      if (!last) add(where + ": an error answer followed by more output");
      if (r.header("Connection") != "close") add(where + ": an error answer that doesn't announce the close");
      if (peer.shutdownAt != peer.written.size()) add(where + ": the connection wasn't shut down right after it");
    } else {
      add(where + ": a status the hello handler and the framework never give");
    }
  }
  if (answered != calls.size()) add("the handler was called " + std::to_string(calls.size()) + " times for " +
                                    std::to_string(answered) + " answers");
  if (finals > requestBound(input))
    add(std::to_string(finals) + " final answers for at most " + std::to_string(requestBound(input)) + " requests");
  if (peer.largestWriteOffer > bounds.output)
    add("held " + std::to_string(peer.largestWriteOffer) + " bytes of unsent output");
  if (peer.readWhileWriteBlocked > bounds.readWhileBlocked)
    add("read " + std::to_string(peer.readWhileWriteBlocked) + " bytes while the client took no output");
  return v;
}

}  // namespace testing_support
