/*
 * Holds an exclusive, non-blocking flock on a per-user lock file to tell whether another process
 * holds a mutex of the same name. create picks the folder through lock_folder, opens the file and
 * tries the lock; the held descriptor is the mutex, and closing it releases the lock. Moves hand
 * the descriptor over, so only one object ever closes it.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/errors.h"

namespace tunelink {
namespace {

[[noreturn]] void fail(int code) {
  throw Error("CreateMutex failed with error code " + std::to_string(code));
}

std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Only a value starting with '/' counts; the empty path tells the caller the variable is
  // unusable.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// The per-user folder under the temporary folder: made private on first use,
// and refused when someone else made it or it is open to others, since a
// lock file there could then be held by another user.
std::filesystem::path private_temp_folder() {
  std::filesystem::path temp = absolute_env("TMPDIR");
  if (temp.empty()) temp = "/tmp";
  auto folder = temp / ("tunelink-" + std::to_string(::getuid()));
  // EEXIST is accepted because the lstat checks below decide whether an existing folder may be
  // used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) fail(errno);
  // lstat does not follow links, so a symlink planted under this name fails the directory test.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) fail(EPERM);
  return folder;
}

}  // namespace

std::filesystem::path NamedMutex::lock_folder() {
  auto runtime = absolute_env("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return runtime;
  return private_temp_folder();
}

NamedMutex NamedMutex::create(std::string_view name) {
  // Rejecting '/' and a leading dot keeps the lock file inside the folder: names like '..' or
  // 'a/b' cannot escape it.
  if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.') fail(EINVAL);
  auto path = lock_folder() / (std::string(name) + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return NamedMutex(fd, false);
  int code = errno;
  ::close(fd);
  // Another process holds the lock: no descriptor is kept and existed() reports true.
  if (code == EWOULDBLOCK) return NamedMutex(-1, true);
  fail(code);
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_), existed_(other.existed_) {
  other.fd_ = -1;
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    existed_ = other.existed_;
    other.fd_ = -1;
  }
  return *this;
}

NamedMutex::~NamedMutex() { close(); }

void NamedMutex::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tunelink
