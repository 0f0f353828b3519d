#pragma once
// A child process started by a test with its standard output and error captured through pipes,
// read line by line with deadlines. It goes with the test: killed by PID when the handle goes
// away, and by the kernel when the test binary dies first.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

/// Which captured stream of a Process.
enum class Stream { out, err };

/// "exit status N", "killed by signal N" or "still running", for failure messages.
inline std::string describeStatus(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts `binary` (a path) with `args` (without the program name), standard input from
  /// /dev/null; throws when it can't fork. A binary that can't be executed exits with 127.
  Process(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<std::string> argvText{binary};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      throw std::runtime_error("pipe failed");
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);  // the test was gone before prctl took effect
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, STDIN_FILENO);
      ::dup2(outPipe[1], STDOUT_FILENO);
      ::dup2(errPipe[1], STDERR_FILENO);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    streams_[0].fd = outPipe[0];
    streams_[1].fd = errPipe[0];
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (Captured& s : streams_) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// The next whole line of `stream` (without its line end), or nothing when the stream ends
  /// or `timeout` passes first.
  std::optional<std::string> readLine(Stream stream, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Captured& s = captured(stream);
    for (;;) {
      const std::size_t end = s.text.find('\n', s.consumed);
      if (end != std::string::npos) {
        std::string line = s.text.substr(s.consumed, end - s.consumed);
        s.consumed = end + 1;
        return line;
      }
      if (s.fd < 0 || Clock::now() >= deadline) return std::nullopt;
      pump(deadline);
    }
  }

  /// Reads lines of `stream` until one satisfies `wanted` and returns it; nothing when the
  /// stream ends or `timeout` passes first. The lines passed over stay in text().
  std::optional<std::string> waitForLine(Stream stream, const std::function<bool(const std::string&)>& wanted,
                                         std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = readLine(stream, std::max(left, std::chrono::milliseconds(0)));
      if (!line || wanted(*line)) return line;
    }
  }

  /// Everything read from `stream` so far.
  const std::string& text(Stream stream) { return captured(stream).text; }

  /// Sends `signal` to the process, unless it has been reaped already.
  void signal(int signal) {
    if (!status_) ::kill(pid_, signal);
  }

  /// Waits up to `timeout` for the process to end, then reads what is left of its output (until
  /// the pipes close, within the same deadline). Returns the wait status, or nothing when it is
  /// still running.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
      if (reaped == pid_) {
        status_ = status;
        break;
      }
      if (reaped < 0) throw std::runtime_error("waitpid failed");
      if (Clock::now() >= deadline) return std::nullopt;
      // Keep draining, so that a child blocked on a full pipe can get to its end.
      pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
    }
    while ((streams_[0].fd >= 0 || streams_[1].fd >= 0) && Clock::now() < deadline) pump(deadline);
    return status_;
  }

 private:
  struct Captured {
    int fd = -1;
    std::string text;
    std::size_t consumed = 0;
  };

  Captured& captured(Stream stream) { return streams_[stream == Stream::out ? 0 : 1]; }

  // Reads whatever either pipe has, waiting until `deadline` for something to arrive.
  void pump(Clock::time_point deadline) {
    pollfd fds[2];
    nfds_t count = 0;
    Captured* owners[2];
    for (Captured& s : streams_) {
      if (s.fd < 0) continue;
      fds[count] = pollfd{s.fd, POLLIN, 0};
      owners[count++] = &s;
    }
    if (count == 0) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(fds, count, static_cast<int>(std::max<long long>(left, 0))) <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        owners[i]->text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(owners[i]->fd);
        owners[i]->fd = -1;
      }
    }
  }

  pid_t pid_ = -1;
  Captured streams_[2];
  std::optional<int> status_;
};

}  // namespace testing_support
