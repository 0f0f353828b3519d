#pragma once
// Runs the framework's event loop on a thread of its own, serving a handler on a free
// loopback port, for tests that talk to it over real sockets.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "larch/larch.hpp"

namespace testing_support {

inline void helloHandler(larch::HTTPServerRequest&, larch::HTTPServerResponse& res) {
  res.writeBody("Hello, World!", "");
}

class TestServer {
 public:
  explicit TestServer(larch::HTTPServerRequestHandler handler = helloHandler,
                      const std::function<void(larch::HTTPServerSettings&)>& adjust = {}) {
    larch::HTTPServerSettings settings;
    settings.port = 0;
    settings.bindAddresses = {"127.0.0.1"};
    if (adjust) adjust(settings);
    listener_ = larch::listenHTTP(settings, std::move(handler));
    port = listener_.ports().at(0);
    loop_ = std::thread([] {
      larch::eventLoop().restart();
      larch::eventLoop().run();
    });
  }
  ~TestServer() {
    larch::exitEventLoop();
    loop_.join();
    listener_.stopListening();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port = 0;

  /// The thread that runs the event loop.
  std::thread::id loopThread() const { return loop_.get_id(); }

 private:
  larch::HTTPListener listener_;
  std::thread loop_;
};

/// Sends what is written to standard error to a file for as long as it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    path_ = "/tmp/larch-stderr-" + std::to_string(::getpid()) + ".log";
    std::FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() {
    restore();
    std::remove(path_.c_str());
  }
  /// What was written so far.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::string path_;
};

}  // namespace testing_support
