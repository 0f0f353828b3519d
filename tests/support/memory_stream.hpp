#pragma once
// A connection held in memory: the client's bytes arrive in scripted chunks, the server's
// writes are recorded, and a synchronous driver runs the connection loop to its end with no
// event loop, delivering readiness itself. No timer ever fires.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection.hpp"

namespace testing_support {

using larch::detail::WaitFor;

/// The client's side of an in-memory connection: what it sends, how fast it reads, and a
/// record of everything the server did.
struct MemoryPeer {
  /// The client's bytes; each chunk arrives at once and is what one read can take (a read
  /// with a smaller buffer takes part of it).
  std::vector<std::string> chunks;
  /// Bytes the client takes off the connection each time it becomes writable; 0 for no limit.
  std::size_t writeWindow = 0;

  // Progress of the input: the chunk being read and the offset in it. `arrived` says whether
  // that chunk (or, past the last one, the client's close) has reached the server.
  std::size_t chunk = 0;
  std::size_t offset = 0;
  bool arrived = false;
  std::size_t windowLeft = 0;

  /// Everything the server wrote, in order.
  std::string written;
  /// Bytes the server read.
  std::size_t bytesRead = 0;
  /// Whether the client's close has been read by the server.
  bool eofRead = false;
  /// `written.size()` when the server shut down its sending side, and when it closed.
  std::optional<std::size_t> shutdownAt;
  std::optional<std::size_t> closedAt;
  /// Whether the server shut down sending before the client's close reached it.
  bool shutdownBeforeEof = false;
  /// Writes tried after the sending side was shut down or the stream closed.
  std::size_t writesAfterShutdown = 0;
  /// Reads tried after the stream was closed.
  std::size_t readsAfterClose = 0;
  /// The most bytes offered to one write: the server's unsent output at that moment.
  std::size_t largestWriteOffer = 0;
  /// Bytes read while a write had been refused and the client hadn't taken data since.
  std::size_t readWhileWriteBlocked = 0;
  bool writeBlocked = false;
  /// Whether `start` was called, and whether the stream has been destroyed (the task ended).
  bool started = false;
  bool ended = false;
  /// Set by the driver when the task waited for nothing it could deliver, or went on too long.
  bool stalled = false;

  std::function<void(const boost::system::error_code&)> onReadable;
  std::function<void(const boost::system::error_code&)> onWritable;

  bool inputLeft() const noexcept { return chunk < chunks.size(); }
  bool closed() const noexcept { return closedAt.has_value(); }
};

/// A Stream for the connection loop over a `MemoryPeer`.
class MemoryStream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryPeer> peer) : peer_(std::move(peer)) {}
  MemoryStream(MemoryStream&& other) noexcept = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() {
    if (peer_) peer_->ended = true;
  }

  bool start() {
    peer_->started = true;
    return true;
  }

  bool ready(WaitFor direction) const noexcept {
    if (direction == WaitFor::read) return peer_->arrived;
    return peer_->writeWindow == 0 || peer_->windowLeft > 0;
  }

  template <class Callback>
  void asyncWait(WaitFor direction, Callback&& callback) {
    (direction == WaitFor::read ? peer_->onReadable : peer_->onWritable) = std::forward<Callback>(callback);
  }

  std::size_t readSome(char* data, std::size_t size, boost::system::error_code& ec) {
    MemoryPeer& p = *peer_;
    if (p.closed()) {
      ++p.readsAfterClose;
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (!p.arrived) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    if (!p.inputLeft()) {
      p.eofRead = true;
      ec = boost::asio::error::eof;
      return 0;
    }
    const std::string& c = p.chunks[p.chunk];
    const std::size_t n = std::min(size, c.size() - p.offset);
    std::memcpy(data, c.data() + p.offset, n);
    p.offset += n;
    p.bytesRead += n;
    if (p.writeBlocked) p.readWhileWriteBlocked += n;
    if (p.offset == c.size()) {
      // The next chunk is still on its way.
      ++p.chunk;
      p.offset = 0;
      p.arrived = false;
    }
    return n;
  }

  std::size_t writeSome(const char* data, std::size_t size, boost::system::error_code& ec) {
    MemoryPeer& p = *peer_;
    if (p.shutdownAt || p.closed()) {
      ++p.writesAfterShutdown;
      ec = boost::asio::error::broken_pipe;
      return 0;
    }
    p.largestWriteOffer = std::max(p.largestWriteOffer, size);
    std::size_t n = size;
    if (p.writeWindow != 0) {
      n = std::min(size, p.windowLeft);
      p.windowLeft -= n;
      if (n == 0) {
        p.writeBlocked = true;
        ec = boost::asio::error::would_block;
        return 0;
      }
    }
    p.written.append(data, n);
    return n;
  }

  void cancel() {
    MemoryPeer& p = *peer_;
    auto& slot = p.onReadable ? p.onReadable : p.onWritable;
    if (!slot) return;
    auto callback = std::exchange(slot, nullptr);
    callback(boost::asio::error::operation_aborted);
  }

  void shutdownSend() noexcept {
    MemoryPeer& p = *peer_;
    if (p.shutdownAt) return;
    p.shutdownAt = p.written.size();
    p.shutdownBeforeEof = !p.eofRead;
  }

  void close() noexcept {
    MemoryPeer& p = *peer_;
    if (!p.closedAt) p.closedAt = p.written.size();
  }

 private:
  std::shared_ptr<MemoryPeer> peer_;
};

/// Runs the connection loop on a new in-memory connection until its task ends: while the task
/// waits to read, the next chunk arrives (the client's close once the chunks are used up);
/// while it waits to write, the client takes up to `writeWindow` more bytes. Marks the peer
/// stalled when the task waits for nothing or takes more than `maxSteps` deliveries.
inline std::shared_ptr<MemoryPeer> serveInMemory(larch::detail::ListenerContext& ctx,
                                                 std::vector<std::string> chunks, std::size_t writeWindow = 0,
                                                 std::size_t maxSteps = 10'000'000) {
  auto peer = std::make_shared<MemoryPeer>();
  std::erase_if(chunks, [](const std::string& c) { return c.empty(); });
  peer->chunks = std::move(chunks);
  peer->writeWindow = writeWindow;
  peer->windowLeft = writeWindow;
  larch::detail::serveConnection(MemoryStream(peer), ctx);
  for (std::size_t steps = 0; !peer->ended; ++steps) {
    if (steps == maxSteps) {
      peer->stalled = true;
      break;
    }
    if (peer->onReadable) {
      peer->arrived = true;
      std::exchange(peer->onReadable, nullptr)(boost::system::error_code());
    } else if (peer->onWritable) {
      peer->windowLeft = peer->writeWindow;
      peer->writeBlocked = false;
      std::exchange(peer->onWritable, nullptr)(boost::system::error_code());
    } else {
      peer->stalled = true;
      break;
    }
  }
  return peer;
}

}  // namespace testing_support
