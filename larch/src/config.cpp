#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "larch/exception.hpp"
#include "larch/log.hpp"
#include "options.hpp"

namespace larch {

namespace fs = std::filesystem;

namespace {

// Whether something is at `path`. A place that can't even be checked (a directory on the way
// that we may not search) counts as present, so that reading it reports the reason instead of
// the settings in it being skipped without a word.
bool present(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return false;
  return !error || (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
  logError("Failed to parse config file {}.", path.string());
  throw Exception("Can't use config file " + path.string() + ": " + reason);
}

[[noreturn]] void failWithErrno(const fs::path& path, int error) {
  fail(path, std::generic_category().message(error));
}

std::string readWhole(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO at the path from blocking start-up; it means nothing for a regular file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) failWithErrno(path, errno);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) failWithErrno(path, errno);
  if (S_ISDIR(info.st_mode)) failWithErrno(path, EISDIR);
  if (!S_ISREG(info.st_mode)) fail(path, "not a regular file");

  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      failWithErrno(path, errno);
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace

std::optional<fs::path> findConfigFile() {
  for (const char* candidate : {"larch.conf", "/etc/larch/larch.conf"}) {
    if (present(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

nlohmann::json readConfigFile(const fs::path& path) {
  const std::string text = readWhole(path);
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    fail(path, error.what());
  }
  if (!config.is_object()) fail(path, "it holds no JSON object");
  return config;
}

}  // namespace larch
