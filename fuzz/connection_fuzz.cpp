// Fuzzes the connection loop over an in-memory connection: the input chooses the client's
// bytes, where its reads split, how fast it takes the answers, and the listener's limits.
//
// Input layout (FuzzedDataProvider takes numbers from the end): the last byte picks the write
// window, the one before it how often the bytes repeat, the one before that the limits and
// the number of splits, then two bytes per split offset; everything in front of those is the
// client's bytes. A seed is a request followed by "\0\0\0".

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "larch/log.hpp"
#include "support/connection_checks.hpp"
#include "support/memory_stream.hpp"
#include "support/wire_responses.hpp"

namespace {

using namespace testing_support;

struct Listener {
  explicit Listener(std::size_t maxHead, std::uint64_t maxBody)
      : ctx(settings(maxHead, maxBody), hello.handler()), bounds(boundsFor(ctx)) {}

  static larch::HTTPServerSettings settings(std::size_t maxHead, std::uint64_t maxBody) {
    larch::HTTPServerSettings s;
    s.maxRequestHeaderSize = maxHead;
    s.maxRequestSize = maxBody;
    return s;
  }

  RecordingHello hello;
  larch::detail::ListenerContext ctx;
  BufferBounds bounds;
};

// The default limits, and small ones that short inputs can reach.
Listener& listener(unsigned which) {
  static std::array<std::unique_ptr<Listener>, 4> listeners = [] {
    larch::setLogLevel(larch::LogLevel::none);
    return std::array<std::unique_ptr<Listener>, 4>{
        std::make_unique<Listener>(8192, 2097152), std::make_unique<Listener>(64, 0),
        std::make_unique<Listener>(256, 16), std::make_unique<Listener>(1024, 1000)};
  }();
  return *listeners[which % listeners.size()];
}

[[noreturn]] void report(const std::vector<std::string>& violations, const MemoryPeer& peer, std::size_t inputSize) {
  std::fprintf(stderr, "connection invariant violated (input %zu bytes, window %zu):\n", inputSize, peer.writeWindow);
  for (const std::string& v : violations) std::fprintf(stderr, "  %s\n", v.c_str());
  const std::size_t shown = std::min<std::size_t>(peer.written.size(), 2048);
  std::fprintf(stderr, "output (first %zu of %zu bytes):\n%.*s\n", shown, peer.written.size(),
               static_cast<int>(shown), peer.written.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto windowByte = in.ConsumeIntegral<std::uint8_t>();
  const auto repeatByte = in.ConsumeIntegral<std::uint8_t>();
  const auto shapeByte = in.ConsumeIntegral<std::uint8_t>();
  // A quarter of the inputs read slowly: a byte to 64 at a time, more for long inputs, which
  // would otherwise take a step per byte.
  const std::size_t windowUnit = windowByte < 192 ? 0 : windowByte - 191u;
  static constexpr std::array<std::size_t, 8> repeats{1, 1, 1, 1, 2, 3, 16, 200};
  const std::size_t repeat = repeats[repeatByte % repeats.size()];
  Listener& l = listener(shapeByte & 3u);
  const std::size_t splitCount = (shapeByte >> 2) & 15u;
  std::vector<std::size_t> splits;
  for (std::size_t i = 0; i < splitCount; ++i) splits.push_back(in.ConsumeIntegral<std::uint16_t>());
  const std::string payload = in.ConsumeRemainingBytesAsString();

  std::string input;
  input.reserve(payload.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) input += payload;
  if (input.empty()) return 0;
  const std::size_t window = windowUnit * (1 + input.size() / 4096);

  for (std::size_t& s : splits) s %= input.size();
  std::sort(splits.begin(), splits.end());
  splits.erase(std::unique(splits.begin(), splits.end()), splits.end());
  std::vector<std::string> chunks;
  std::size_t from = 0;
  for (const std::size_t s : splits) {
    chunks.push_back(input.substr(from, s - from));
    from = s;
  }
  chunks.push_back(input.substr(from));

  l.hello.calls.clear();
  const auto peer = serveInMemory(l.ctx, std::move(chunks), window);
  const WireTranscript wire = splitResponses(peer->written, l.hello.headAnswers());
  const auto violations = connectionViolations(*peer, l.hello.calls, input, wire, l.bounds);
  if (!violations.empty()) report(violations, *peer, input.size());
  return 0;
}
