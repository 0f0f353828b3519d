#pragma once
// A real HAProxy started by a test as its child, with a Runtime API on TCP at level admin and one
// HTTP frontend, both on free loopback ports, and the backends the test asks for.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/client.hpp"

namespace testing_support {

/// A loopback port that was free a moment ago (bound to port 0 and released again).
inline std::uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

/// Sends one command to the Runtime API at 127.0.0.1:`port` and returns its whole answer; the
/// API closes the connection after answering.
inline std::string runtimeCommand(std::uint16_t port, const std::string& command) {
  Client client("127.0.0.1", port);
  if (!client.send(command + "\n")) throw std::runtime_error("Runtime API refused \"" + command + "\"");
  return client.readAll();
}

/// Counters of one server (or BACKEND/FRONTEND line) from "show stat", by field name.
using StatFields = std::map<std::string, std::string>;

class HAProxy {
 public:
  /// Starts haproxy with `backends` (configuration sections, verbatim) after a global section
  /// holding the Runtime API and a frontend "web" whose default backend is "default".
  /// Returns once the Runtime API accepts connections; throws when haproxy exits or doesn't.
  explicit HAProxy(const std::string& backends) {
    char dirTemplate[] = "/tmp/haproxy_test.XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
    dir_ = dirTemplate;
    apiPort_ = freePort();
    frontendPort_ = freePort();
    std::ofstream(dir_ / "haproxy.cfg") << fmt::format(R"(global
    stats socket ipv4@127.0.0.1:{} level admin
defaults
    mode http
    timeout connect 5s
    timeout client 5s
    timeout server 5s
{}
frontend web
    bind 127.0.0.1:{}
    default_backend default
)",
                                                      apiPort_, backends, frontendPort_);
    start();
  }

  ~HAProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  HAProxy(const HAProxy&) = delete;
  HAProxy& operator=(const HAProxy&) = delete;

  std::uint16_t apiPort() const { return apiPort_; }
  std::uint16_t frontendPort() const { return frontendPort_; }
  /// "127.0.0.1:PORT" of the Runtime API, as failure reports name the balancer.
  std::string apiAddress() const { return fmt::format("127.0.0.1:{}", apiPort_); }

  /// One command on the Runtime API; see runtimeCommand.
  std::string command(const std::string& text) const { return runtimeCommand(apiPort_, text); }

  /// The "show stat" lines of proxy `proxy`, by server name (including "BACKEND"/"FRONTEND").
  std::map<std::string, StatFields> stats(const std::string& proxy) const {
    std::istringstream lines(command("show stat"));
    std::string line;
    std::getline(lines, line);
    if (!line.starts_with("# ")) throw std::runtime_error("\"show stat\" answered without its header: " + line);
    const std::vector<std::string> names = splitCsv(line.substr(2));
    std::map<std::string, StatFields> result;
    while (std::getline(lines, line)) {
      const std::vector<std::string> values = splitCsv(line);
      StatFields fields;
      for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) fields[names[i]] = values[i];
      if (fields["pxname"] == proxy) result[fields["svname"]] = std::move(fields);
    }
    return result;
  }

 private:
  static std::vector<std::string> splitCsv(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    return fields;
  }

  void start() {
    const std::string binary = std::filesystem::exists("/usr/sbin/haproxy") ? "/usr/sbin/haproxy" : "haproxy";
    const std::string config = (dir_ / "haproxy.cfg").string();
    const std::string log = (dir_ / "haproxy.log").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // haproxy goes with the test binary, also when that is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      execlp(binary.c_str(), binary.c_str(), "-db", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once the Runtime API accepts connections.
    for (int attempt = 0; attempt < 100; ++attempt) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::stringstream text;
        text << std::ifstream(log).rdbuf();
        throw std::runtime_error("haproxy exited (is it installed? scripts/install-deps): " + text.str());
      }
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket socket(io);
      boost::system::error_code error;
      socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), apiPort_), error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("haproxy didn't open its Runtime API within 5 s");
  }

  std::filesystem::path dir_;
  std::uint16_t apiPort_ = 0;
  std::uint16_t frontendPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
