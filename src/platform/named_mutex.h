// A per-user named mutex that marks a running copy of the program.
//
// Holding one is an exclusive, non-blocking lock on a lock file named after
// the mutex, in $XDG_RUNTIME_DIR or else in a per-user folder under the
// temporary folder. The kernel drops the lock when the holder's descriptor
// closes, also when the process dies, so a stale file never blocks a start.
//
//   auto mutex = NamedMutex::create("QuillBeacon-dummy");  // throws Error
//   if (mutex.existed()) { /* another copy runs */ }
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tunelink {

class NamedMutex {
 public:
  // Creates the mutex, or finds that another process holds one of that
  // name; then existed() is true and nothing is held. Throws Error
  // "CreateMutex failed with error code <errno>" when neither can be told.
  static NamedMutex create(std::string_view name);

  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();

  bool existed() const noexcept { return existed_; }
  // Releases the mutex now (what the destructor does).
  void close() noexcept;

  // The folder that holds the lock files of this user.
  static std::filesystem::path lock_folder();

 private:
  NamedMutex(int fd, bool existed) noexcept : fd_(fd), existed_(existed) {}
  int fd_ = -1;
  bool existed_ = false;
};

}  // namespace tunelink
