#pragma once
// End-to-end support: a private network for the fixed port, the greeting binary as a child
// process with its standard output and error captured, and a few probes of a running server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/client.hpp"

extern char** environ;

namespace testing_support {

using namespace std::chrono_literals;

/// The port the greeting service binds, fixed in its code.
inline constexpr std::uint16_t greetingPort = 8080;

/// The lines a normal start-up writes to standard output, in this order.
inline constexpr std::string_view listeningV6Line = "[main(----) INF] Listening for requests on http://[::1]:8080/";
inline constexpr std::string_view listeningV4Line =
    "[main(----) INF] Listening for requests on http://127.0.0.1:8080/";
inline constexpr std::string_view hintLine = "[main(----) INF] Please open http://127.0.0.1:8080/ in your browser.";

/// How long a test waits for something the server does at once.
inline constexpr std::chrono::milliseconds promptly = 10s;

[[noreturn]] inline void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

/// Moves the calling process into a new, empty network namespace and brings its loopback
/// interface up, so the fixed port is the test's alone. Call it before any thread exists:
/// only the calling thread changes namespace. Returns why it can't (unshare is refused to
/// non-root users), or an empty string; throws when the namespace exists but `lo` won't come up.
inline std::string enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("can't create a private network namespace (unshare: ") + std::strerror(errno) +
           "); end-to-end tests need root or CAP_SYS_ADMIN";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwErrno("socket for interface control");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    ::close(fd);
    throwErrno("SIOCGIFFLAGS on lo");
  }
  request.ifr_flags |= IFF_UP;
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
    ::close(fd);
    throwErrno("SIOCSIFFLAGS on lo");
  }
  ::close(fd);
  return {};
}

/// Turns IPv6 off in the current (private) network namespace, which takes ::1 off `lo`.
/// Returns why it can't, or an empty string.
inline std::string disableIpv6() {
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/lo/disable_ipv6"}) {
    std::ofstream file(path);
    file << "1\n";
    file.flush();
    if (!file) return std::string("can't write ") + path;
  }
  return {};
}

/// A TCP socket that a process holds, as the kernel's tables list it.
struct ProcessSocket {
  /// "ADDRESS:PORT", or "[ADDRESS]:PORT" for IPv6.
  std::string localAddress;
  bool listening = false;
};

/// The TCP sockets (IPv4 and IPv6) that process `pid` holds.
inline std::vector<ProcessSocket> tcpSocketsOf(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // "0100007F:1F90" (hex, the address in host order word by word) to "127.0.0.1:8080".
  const auto address = [](const std::string& field, bool v6) {
    const std::size_t colon = field.find(':');
    const std::string hex = field.substr(0, colon);
    const unsigned port = std::stoul(field.substr(colon + 1), nullptr, 16);
    unsigned char bytes[16];
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
      const auto value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
      std::memcpy(bytes + word * 4, &value, 4);
    }
    char text[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return v6 ? "[" + std::string(text) + "]:" + std::to_string(port) : std::string(text) + ":" + std::to_string(port);
  };
  std::vector<ProcessSocket> result;
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.contains(inode)) result.push_back({address(local, v6), state == "0A"});
    }
  }
  return result;
}

/// A socket of our own listening on `host` at `port`, to keep the address from the server.
class Occupier {
 public:
  Occupier(const std::string& host, std::uint16_t port) {
    const SocketAddress address(host, port);
    fd_ = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throwErrno("socket");
    if (address.family() == AF_INET6) {
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    const int rc = ::bind(fd_, address.get(), address.length);
    if (rc != 0 || ::listen(fd_, 16) != 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
      throwErrno("occupying " + host + ":" + std::to_string(port));
    }
  }
  ~Occupier() { ::close(fd_); }
  Occupier(const Occupier&) = delete;
  Occupier& operator=(const Occupier&) = delete;

 private:
  int fd_ = -1;
};

/// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "greeting-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throwErrno("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// Writes `text` to the file `name` in the directory.
  void write(const std::string& name, std::string_view text) const {
    std::ofstream file(path_ / name, std::ios::binary);
    file << text;
    if (!file) throw std::runtime_error("can't write " + (path_ / name).string());
  }

 private:
  std::filesystem::path path_;
};

/// How a child process ended.
struct ExitStatus {
  bool exited = false;  // by exit(): `code` holds the status; otherwise `signal` ended it
  int code = 0;
  int signal = 0;

  static ExitStatus withCode(int code) { return {true, code, 0}; }
  static ExitStatus bySignal(int signal) { return {false, 0, signal}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
    return s.exited ? os << "exit status " << s.code : os << "killed by signal " << s.signal;
  }
};

/// The complete lines of `text` (a last line without its line end isn't complete yet).
inline std::vector<std::string> completeLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

/// Whether one of `lines` contains `text`.
inline bool anyLineContains(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

/// Whether one of `lines` matches `pattern` as a whole.
inline bool anyLineMatches(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, re); });
}

/// Whether `lines` hold a failure report (the kind of failure, " raised at " a place, ": ",
/// the message) whose first line contains `message`.
inline bool hasFailureReport(const std::vector<std::string>& lines, std::string_view message) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    const std::size_t at = l.find(" raised at ");
    return at != l.npos && at > 0 && l.find(": ", at) != l.npos && l.find(message, at) != l.npos;
  });
}

/// A child process with standard output and standard error captured separately, standard
/// input from /dev/null, and the signals the server handles at their default. It goes with the
/// test: killed by PID when the handle goes away, and by the kernel when the thread that
/// started it ends first (the test binary dying, say), so no server outlives its test.
class Process {
 public:
  enum class Stream { out, err };
  enum class Start {
    normal,
    // Standard output starts as a full pipe that the test doesn't read until releaseOutput(),
    // so the child blocks in its first write there and stays at that point of its start-up.
    outputHeld,
  };

  /// Starts `program` (a path) with `args` (without the program name) in `workingDirectory`;
  /// throws when it can't be started, also when it can't be executed.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::filesystem::path& workingDirectory, Start start = Start::normal) {
    int out[2], err[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throwErrno("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
      closeAll({out[0], out[1]});
      throwErrno("pipe");
    }
    // Carries the child's errno when exec fails; closed by a successful exec.
    if (::pipe2(report, O_CLOEXEC) != 0) {
      closeAll({out[0], out[1], err[0], err[1]});
      throwErrno("pipe");
    }
    outFd_ = out[0];
    errFd_ = err[0];
    if (start == Start::outputHeld) {
      held_ = true;
      outSkip_ = fillPipe(out[1]);
    }

    // Everything the child needs is made before fork: after it, in a process with threads,
    // only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string directory = workingDirectory.string();
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) {
      const int error = errno;
      closeAll({out[1], err[1], report[0], report[1]});
      closePipes();
      errno = error;
      throwErrno("fork");
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test was gone before prctl took effect
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      for (int s : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(s, &byDefault, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
          ::dup2(err[1], STDERR_FILENO) < 0 || ::chdir(directory.c_str()) != 0) {
        childFailed(report[1]);
      }
      ::execve(argv[0], argv.data(), environ);
      childFailed(report[1]);
    }
    closeAll({out[1], err[1], report[1]});
    int childError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      closePipes();
      throw std::system_error(childError, std::generic_category(), "starting " + program);
    }
  }

  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    closePipes();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// What arrived on the stream so far.
  const std::string& text(Stream stream) const { return stream == Stream::out ? out_ : err_; }
  std::vector<std::string> lines(Stream stream) const { return completeLines(text(stream)); }
  std::vector<std::string> outLines() const { return lines(Stream::out); }
  std::vector<std::string> errLines() const { return lines(Stream::err); }

  /// Reads until a complete line on `stream` contains `fragment`; false when the time passes
  /// or the stream ends first. On success everything written before that line, on either
  /// stream, has been read too.
  bool waitForLine(Stream stream, std::string_view fragment, std::chrono::milliseconds timeout = promptly) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (anyLineContains(lines(stream), fragment)) {
        readAvailable();
        return true;
      }
      const int fd = stream == Stream::out ? outFd_ : errFd_;
      if (fd < 0) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    }
  }

  /// Takes in whatever the watched streams hold right now, without waiting.
  void readAvailable() {
    while (pump(0ms)) {
    }
  }

  /// Lets a child started with Start::outputHeld go on writing to standard output.
  void releaseOutput() { held_ = false; }

  void signal(int signal) const {
    if (!status_) ::kill(pid_, signal);
  }

  /// Waits for the child to end and reads what it left on its streams (standard output only
  /// when not held); nothing when the time passes first.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout = promptly) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!status_) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
          status_ = WIFEXITED(raw) ? ExitStatus::withCode(WEXITSTATUS(raw)) : ExitStatus::bySignal(WTERMSIG(raw));
        } else if (r < 0 && errno != EINTR) {
          throwErrno("waitpid");
        }
      }
      if (status_ && errFd_ < 0 && (held_ || outFd_ < 0)) return status_;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump(20ms);
    }
  }

 private:
  static void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds) ::close(fd);
  }

  // In the child: hands errno to the parent and ends.
  [[noreturn]] static void childFailed(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &error, sizeof error);
    ::_exit(127);
  }

  // Fills the pipe behind `fd` to the last byte; returns how many bytes that took.
  static std::size_t fillPipe(int fd) {
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t filled = 0;
    const std::string chunk(4096, '#');
    for (std::size_t size : {chunk.size(), std::size_t{1}}) {
      for (;;) {
        const ssize_t n = ::write(fd, chunk.data(), size);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
    }
    // The flag belongs to the open pipe, which the child shares: its writes must block.
    ::fcntl(fd, F_SETFL, flags);
    return filled;
  }

  // Reads whatever the watched streams have within `timeout`; false when nothing came.
  bool pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outFd_ >= 0 && !held_) fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
    if (count == 0) {
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(20)));
      return false;
    }
    if (::poll(fds, count, static_cast<int>(timeout.count())) <= 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = fds[i].fd == outFd_;
      char buffer[16384];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        (isOut ? outFd_ : errFd_) = -1;
        continue;
      }
      std::string_view data(buffer, static_cast<std::size_t>(n));
      if (isOut) {
        const std::size_t skip = std::min(outSkip_, data.size());
        outSkip_ -= skip;
        data.remove_prefix(skip);
      }
      (isOut ? out_ : err_).append(data);
    }
    return true;
  }

  void closePipes() {
    for (int* fd : {&outFd_, &errFd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool held_ = false;
  std::size_t outSkip_ = 0;  // filler bytes still ahead on standard output
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> status_;
};

/// The Uid:, Gid: or Groups: entries of /proc/<pid>/status.
inline std::vector<std::string> procStatusField(pid_t pid, std::string_view name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    std::vector<std::string> values;
    for (std::string v; fields >> v;) values.push_back(v);
    return values;
  }
  throw std::runtime_error("no " + key + " in /proc/" + std::to_string(pid) + "/status");
}

/// GET / over HTTP/1.1 on a new connection to `host` at the greeting port.
inline Response getRoot(const std::string& host, std::string_view version = "HTTP/1.1") {
  Client client(host, greetingPort);
  if (!client.send("GET / " + std::string(version) + "\r\nHost: localhost\r\n\r\n")) {
    throw std::runtime_error("can't send to " + host);
  }
  return client.readResponse();
}

/// Connects to `host` at the greeting port as soon as something listens there.
inline std::unique_ptr<Client> connectWhenListening(const std::string& host,
                                                    std::chrono::milliseconds timeout = promptly) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      return std::make_unique<Client>(host, greetingPort);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
}

/// The greeting binary under test, run in a private network and an empty working directory.
class GreetingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test (one process under CTest) takes a namespace of its own.
    if (const std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& args = {},
                                 Process::Start how = Process::Start::normal) const {
    return std::make_unique<Process>(GREETING_BINARY, args, workDir_.path(), how);
  }

  /// Starts the binary and waits until its event loop answers a request on 127.0.0.1; by
  /// then everything it wrote before the loop has been read.
  std::unique_ptr<Process> startServing(const std::vector<std::string>& args = {}) const {
    auto process = start(args);
    if (!process->waitForLine(Process::Stream::out, "Please open")) {
      ADD_FAILURE() << "no start-up hint; stdout: " << process->text(Process::Stream::out)
                    << "\nstderr: " << process->text(Process::Stream::err);
      return process;
    }
    const Response r = getRoot("127.0.0.1");
    EXPECT_EQ(r.status(), 200) << r.raw;
    process->readAvailable();
    return process;
  }

  /// Sends `signal` and waits for the end; fails the test when it doesn't come.
  static ExitStatus stop(Process& process, int signal = SIGTERM) {
    process.signal(signal);
    const auto status = process.waitForExit();
    if (!status) {
      ADD_FAILURE() << "process " << process.pid() << " still runs after signal " << signal;
      return {};
    }
    return *status;
  }

  const TempDir& workDir() const { return workDir_; }

 private:
  TempDir workDir_;
};

template <class Param>
class GreetingTestWithParam : public GreetingTest, public ::testing::WithParamInterface<Param> {};

/// Prints a test case as its `name`, so that the names CTest registers are short and stable.
/// A test file brings it into its case's namespace with `using testing_support::PrintTo;`.
template <class Case>
  requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

/// Test names from the `name` member of a case.
inline constexpr auto caseName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace testing_support
