#pragma once
// Serving one connection: a coroutine that reads requests, calls the handler and writes the
// answers, over any stream that can wait for readiness and read or write without blocking.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "date.hpp"
#include "larch/exception.hpp"
#include "larch/http_server.hpp"
#include "larch/log.hpp"
#include "request_parser.hpp"
#include "response.hpp"
#include "task.hpp"
#include "timeouts.hpp"

namespace larch::detail {

/// Which readiness a stream waits for.
enum class WaitFor : std::uint8_t { read, write };

/// The outcome of a read or write that doesn't wait.
enum class IoResult : std::uint8_t { done, wouldBlock, closed };

/// What one request needs while it is being served. Pooled: a connection holds one only
/// while an exchange is under way, so idle connections cost no buffer.
struct Exchange {
  explicit Exchange(std::size_t inputCapacity)
      : input(new char[inputCapacity]), capacity(inputCapacity) {}

  std::string_view unread() const noexcept { return {input.get() + begin, end - begin}; }

  std::unique_ptr<char[]> input;
  std::size_t capacity;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string out;
  std::size_t outSent = 0;
  RequestParser parser;
  HTTPServerRequest request;
  HTTPServerResponse response;
  ResponseWriter writer{out};
};

/// Free exchanges of one listener.
class ExchangePool {
 public:
  explicit ExchangePool(std::size_t inputCapacity) : inputCapacity_(inputCapacity) {}

  Exchange* acquire() {
    if (free_.empty()) return new Exchange(inputCapacity_);
    Exchange* e = free_.back().release();
    free_.pop_back();
    return e;
  }

  void release(Exchange* e) noexcept {
    e->begin = e->end = 0;
    e->out.clear();
    e->outSent = 0;
    e->writer.clearBroken();
    // Past a bound, give memory back rather than keep the peak of a burst.
    if (free_.size() >= maxPooled || e->out.capacity() > maxKeptOutput) {
      delete e;
      return;
    }
    try {
      free_.emplace_back(e);
    } catch (...) {
      delete e;
    }
  }

 private:
  static constexpr std::size_t maxPooled = 256;
  static constexpr std::size_t maxKeptOutput = 64 * 1024;
  std::size_t inputCapacity_;
  std::vector<std::unique_ptr<Exchange>> free_;
};

/// The size of an exchange's input buffer for a listener with `settings`: room for the whole
/// head limit and the start of a body.
inline std::size_t inputCapacityFor(const HTTPServerSettings& settings) noexcept {
  return std::max<std::size_t>(16 * 1024, settings.maxRequestHeaderSize + 1024);
}

/// What the connections of one listener share.
struct ListenerContext {
  ListenerContext(const HTTPServerSettings& s, HTTPServerRequestHandler h)
      : settings(s),
        handler(std::move(h)),
        limits{s.maxRequestHeaderSize, s.maxRequestSize},
        keepAliveValue("timeout=" + std::to_string(
                                        std::chrono::duration_cast<std::chrono::seconds>(s.keepAliveTimeout).count())),
        pool(inputCapacityFor(s)) {}

  HTTPServerSettings settings;
  HTTPServerRequestHandler handler;
  RequestLimits limits;
  std::string keepAliveValue;
  ExchangePool pool;
};

/// Output beyond this is sent before the next pipelined request is taken on.
inline constexpr std::size_t flushThreshold = 64 * 1024;
/// When the server ends a healthy connection (after an error response, or a request that
/// isn't persistent): how long, and how much, the client's further bytes are read and dropped
/// after the half-close, so that the client reads the answer rather than a reset.
inline constexpr Clock::duration lingerTime = std::chrono::seconds(2);
inline constexpr std::size_t lingerBytes = 1024 * 1024;

/// A new identifier for the log prefix of a connection's task; never 0.
std::uint32_t nextTaskId() noexcept;

/// Starts serving an accepted, non-blocking socket; takes the descriptor.
void serveAcceptedSocket(int fd, ListenerContext& ctx);

template <class Stream>
class Connection final : public Deadline {
 public:
  Connection(Stream&& s, ListenerContext& c) : stream(std::move(s)), ctx(c), id(nextTaskId()) {}
  ~Connection() override { releaseExchange(); }

  Stream stream;
  ListenerContext& ctx;
  Exchange* ex = nullptr;
  std::uint32_t id;
  std::time_t requestTime = 0;
  bool timedOut = false;
  bool keepOpen = true;
  bool linger = false;
  bool discardInput = false;
  bool inputFull = false;
  std::size_t discarded = 0;

  bool hasInput() const noexcept { return ex != nullptr && ex->begin != ex->end; }
  bool hasUnsent() const noexcept { return ex != nullptr && ex->outSent != ex->out.size(); }

  void acquireExchange() {
    if (ex == nullptr) ex = ctx.pool.acquire();
  }
  void releaseExchange() noexcept {
    if (ex != nullptr) ctx.pool.release(ex);
    ex = nullptr;
  }

  IoResult readNow() {
    if (discardInput) {
      discarded += ex->end - ex->begin;
      ex->begin = ex->end = 0;
    }
    if (ex->end == ex->capacity && ex->begin != 0) {
      std::memmove(ex->input.get(), ex->input.get() + ex->begin, ex->end - ex->begin);
      ex->end -= ex->begin;
      ex->begin = 0;
    }
    if (ex->end == ex->capacity) {
      // Only a line of a body (a chunk's size line, a trailer) can fill the buffer unread.
      inputFull = true;
      return IoResult::closed;
    }
    boost::system::error_code ec;
    const std::size_t n = stream.readSome(ex->input.get() + ex->end, ex->capacity - ex->end, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return IoResult::wouldBlock;
    if (ec || n == 0) return IoResult::closed;
    ex->end += n;
    return IoResult::done;
  }

  IoResult sendNow() {
    if (ex == nullptr) return IoResult::done;
    while (ex->outSent != ex->out.size()) {
      boost::system::error_code ec;
      const std::size_t n = stream.writeSome(ex->out.data() + ex->outSent, ex->out.size() - ex->outSent, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return IoResult::wouldBlock;
      if (ec) {
        writeFailed();
        return IoResult::closed;
      }
      ex->outSent += n;
    }
    ex->out.clear();
    ex->outSent = 0;
    return IoResult::done;
  }

  void writeFailed() {
    TaskScope scope(id);
    ex->writer.setBroken();
    keepOpen = false;
    logDiagnostic("Error writing data to socket.");
  }

  /// Starts on the request whose first bytes are in the buffer.
  void beginRequest() {
    requestTime = currentSecond();
    expiresAfter(ctx.settings.keepAliveTimeout);
    ex->parser.reset(ctx.limits, ex->request);
  }

  ParseState parseHead() {
    const ParseStep step = ex->parser.parseHead(ex->unread());
    ex->begin += step.consumed;
    return step.state;
  }

  ParseState drainBuffered() {
    const ParseStep step = ex->parser.parseBody(ex->unread());
    ex->begin += step.consumed;
    return step.state;
  }

  /// The framework's own answer with `status`; the connection closes after it.
  void answerError(int status) {
    appendErrorResponse(ex->out, ex->request.httpVersion, status, ctx.settings.serverString, requestTime,
                        ex->parser.isHead());
  }

  void refuseRequest() {
    TaskScope scope(id);
    logDiagnostic("Refusing request with status {}: {}", ex->parser.errorStatus(), ex->parser.errorReason());
    answerError(ex->parser.errorStatus());
    keepOpen = false;
    linger = true;
  }

  void prepareResponse() {
    HTTPServerResponse& res = ex->response;
    ex->writer.reset(res, ex->parser.isHead());
    if (!ctx.settings.serverString.empty()) res.headers.set("Server", ctx.settings.serverString);
    res.headers.set("Date", httpDate(requestTime));
    if (ex->request.persistent) res.headers.set("Keep-Alive", ctx.keepAliveValue);
    res.httpVersion = ex->request.httpVersion;
  }

  void callHandler() {
    TaskScope scope(id);
    HTTPServerResponse& res = ex->response;
    try {
      ctx.handler(ex->request, res);
    } catch (const HTTPStatusException& e) {
      handlerFailed(e.what(), e.status());
      return;
    } catch (const std::exception& e) {
      handlerFailed(e.what(), 500);
      return;
    } catch (...) {
      handlerFailed("unknown failure", 500);
      return;
    }
    if (!res.headerWritten()) {
      answerError(404);
      keepOpen = false;
      linger = true;
    } else if (ResponseWriter::bodyIncomplete(res)) {
      keepOpen = false;
    }
  }

  void handlerFailed(const char* what, int status) {
    keepOpen = false;
    if (ex->response.headerWritten()) {
      logDiagnostic("Request handler failed after the response header was written: {}", what);
      return;
    }
    logDiagnostic("Request handler failed: {}", what);
    answerError(status);
    linger = true;
  }

  void bodyDrainFailed(std::string_view why) {
    TaskScope scope(id);
    logError("Failed to read the rest of the request body: {}", why);
    keepOpen = false;
    // A line that overflowed the buffer says the peer isn't speaking HTTP: no more of it is read.
    linger = !timedOut && !inputFull;
  }

 protected:
  void expire() noexcept override {
    timedOut = true;
    // The task resumes inside this call and may end, taking this object with it.
    stream.cancel();
  }
};

/// Waits for the stream to become ready; yields the wait's error.
template <class Stream>
struct WaitAwaiter {
  Stream& stream;
  WaitFor direction;
  boost::system::error_code ec{};

  bool await_ready() const noexcept { return stream.ready(direction); }
  void await_suspend(std::coroutine_handle<> h) {
    stream.asyncWait(direction, [this, h](const boost::system::error_code& e) {
      ec = e;
      h.resume();
    });
  }
  boost::system::error_code await_resume() const noexcept { return ec; }
};

/// Repeats a non-waiting read or write (`Step`: done, would block, closed) until it stops
/// blocking; yields whether it ended done. A read keeps the deadline the caller set; a write
/// that has to wait gets the keep-alive time-out for each bit of progress, and the deadline it
/// found (a request head's, say) is put back once the output is out.
template <class Stream, class Step>
struct RetryAwaiter {
  Connection<Stream>& c;
  WaitFor direction;
  Step step;
  bool ok = true;
  Clock::time_point previousExpiry{};

  bool attempt() {
    const IoResult r = step(c);
    if (r == IoResult::wouldBlock) return false;
    ok = r == IoResult::done;
    return true;
  }
  bool await_ready() { return attempt(); }
  void await_suspend(std::coroutine_handle<> h) {
    if (direction == WaitFor::write) {
      previousExpiry = c.expiry();
      c.expiresAfter(c.ctx.settings.keepAliveTimeout);
    }
    arm(h);
  }
  void arm(std::coroutine_handle<> h) {
    c.stream.asyncWait(direction, [this, h](const boost::system::error_code& ec) {
      if (ec || c.timedOut) {
        ok = false;
      } else if (!attempt()) {
        if (direction == WaitFor::write) c.expiresAfter(c.ctx.settings.keepAliveTimeout);
        arm(h);
        return;
      }
      if (ok && direction == WaitFor::write) c.expiresAt(previousExpiry);
      h.resume();
    });
  }
  bool await_resume() const noexcept { return ok; }
};

struct ReadStep {
  template <class C>
  IoResult operator()(C& c) const { return c.readNow(); }
};
struct SendStep {
  template <class C>
  IoResult operator()(C& c) const { return c.sendNow(); }
};

template <class Stream>
RetryAwaiter<Stream, ReadStep> readMore(Connection<Stream>& c) { return {c, WaitFor::read, {}}; }
template <class Stream>
RetryAwaiter<Stream, SendStep> flush(Connection<Stream>& c) { return {c, WaitFor::write, {}}; }

/// Serves requests on `stream` until the connection ends; owns the stream.
// co_await appears only as a whole condition or statement: g++ 12 may evaluate an awaiter
// inside a short-circuited && or || operand.
template <class Stream>
DetachedTask serveConnection(Stream stream, ListenerContext& ctx) {
  Connection<Stream> c(std::move(stream), ctx);
  if (!c.stream.start()) co_return;
  const auto timeout = ctx.settings.keepAliveTimeout;
  try {
    for (;;) {
      // Wait for the next request. An idle connection holds no exchange.
      if (!c.hasInput()) {
        if (!co_await flush(c)) break;
        c.releaseExchange();
        c.expiresAfter(timeout);
        const auto ec = co_await WaitAwaiter<Stream>{c.stream, WaitFor::read};
        if (ec || c.timedOut) break;
        c.acquireExchange();
        const IoResult r = c.readNow();
        if (r == IoResult::wouldBlock) continue;
        if (r != IoResult::done) break;
      }

      // The head, within the limits.
      c.beginRequest();
      ParseState state;
      bool headRead = true;
      while ((state = c.parseHead()) == ParseState::needMore) {
        // Answers to earlier pipelined requests go out before waiting for more.
        if (!co_await flush(c)) {
          headRead = false;
          break;
        }
        if (!co_await readMore(c)) {
          headRead = false;
          break;
        }
      }
      if (!headRead) break;
      if (state == ParseState::failed) {
        c.refuseRequest();
        break;
      }

      if (c.ex->parser.expectsContinue()) {
        c.ex->out.append(continueResponse);
        co_await flush(c);
      }

      c.prepareResponse();
      c.callHandler();

      // Drop the rest of the body so that the next request starts at the right byte.
      while (c.keepOpen && !c.ex->parser.messageComplete()) {
        const ParseState s = c.drainBuffered();
        if (s == ParseState::messageComplete) break;
        if (s == ParseState::failed) {
          c.bodyDrainFailed(c.ex->parser.errorReason());
          break;
        }
        if (!co_await flush(c)) break;
        c.expiresAfter(timeout);
        if (!co_await readMore(c)) {
          c.bodyDrainFailed(c.timedOut ? "timed out" : c.inputFull ? "a line of the body is too long" : "connection closed");
          break;
        }
      }

      if (!c.ex->request.persistent) c.linger = !c.ex->writer.broken();
      if (!c.keepOpen || !c.ex->request.persistent) break;
      if (c.ex->out.size() > flushThreshold) {
        if (!co_await flush(c)) break;
      }
    }

    const bool flushed = co_await flush(c);
    if (flushed && c.linger) {
      c.stream.shutdownSend();
      c.discardInput = true;
      c.expiresAfter(lingerTime);
      while (c.discarded < lingerBytes) {
        if (!co_await readMore(c)) break;
      }
    }
  } catch (const std::exception& e) {
    TaskScope scope(c.id);
    logError("Connection failed: {}", e.what());
  } catch (...) {
  }
  c.stream.shutdownSend();
  c.stream.close();
}

}  // namespace larch::detail
