#pragma once
// A blocking HTTP/1.x test client on raw sockets, so tests see the exact bytes on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

/// A numeric IPv4 or IPv6 address and a port, as the socket calls take them.
struct SocketAddress {
  SocketAddress(const std::string& host, std::uint16_t port) {
    if (host.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
  }
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  sockaddr_storage storage{};
  socklen_t length = 0;
};

/// One response as received.
struct Response {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// The whole response, head and body, as received.
  std::string raw;

  int status() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
};

/// A TCP connection to a test server.
class Client {
 public:
  /// Connects to `host` (a numeric IPv4 or IPv6 address) at `port`; throws when it can't.
  Client(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : timeout_(timeout) {
    const SocketAddress address(host, port);
    fd_ = ::socket(address.family(), SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int rc = ::connect(fd_, address.get(), address.length);
    if (rc != 0) {
      ::close(fd_);
      throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + " failed");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends all of `bytes`; returns false when the connection refused them.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Reads one response; a HEAD response (`head`) or a 1xx carries no body. Throws on
  /// time-out or when the connection ends before the response does.
  Response readResponse(bool head = false) {
    Response r;
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) throw std::runtime_error("connection ended before a response head; got: " + pending_);
    }
    const std::string headText = pending_.substr(0, headEnd + 4);
    pending_.erase(0, headEnd + 4);
    std::size_t lineEnd = headText.find("\r\n");
    r.statusLine = headText.substr(0, lineEnd);
    std::size_t pos = lineEnd + 2;
    while (pos < headText.size() - 2) {
      const std::size_t end = headText.find("\r\n", pos);
      const std::string line = headText.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = end + 2;
    }
    r.raw = headText;
    const int status = r.status();
    if (!head && status >= 200) {
      const auto length = r.header("Content-Length");
      if (length) {
        const std::size_t n = std::stoul(*length);
        while (pending_.size() < n) {
          if (!fill()) throw std::runtime_error("connection ended inside a response body");
        }
        r.body = pending_.substr(0, n);
        pending_.erase(0, n);
      } else {
        while (fill()) {
        }
        r.body = std::move(pending_);
        pending_.clear();
      }
    }
    r.raw += r.body;
    return r;
  }

  /// Whether the server closes the connection (end of stream or reset) within the time-out,
  /// with no further bytes before it.
  bool closedByServer() { return closedByServer(timeout_); }
  /// The same within `within`.
  bool closedByServer(std::chrono::milliseconds within) {
    if (!pending_.empty()) return false;
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) pending_.push_back(c);
    return n <= 0;
  }

  /// Reads everything until the server closes the connection or the time-out passes.
  std::string readAll() {
    while (fill()) {
    }
    return std::exchange(pending_, {});
  }

  /// Ends the connection with a reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  /// Stops sending; the server sees the end of the stream.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  int fd() const { return fd_; }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

}  // namespace testing_support
