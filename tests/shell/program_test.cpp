/*
 * Checks two startup helpers: worker_thread_count, which reads TUNELINK_WORKER_THREADS, and
 * raise_open_file_limit, which lifts the soft open-file limit.
 */
#include "shell/program.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/errors.h"

namespace tunelink {
namespace {

// Sets an environment variable (or unsets it) for one scope.
class EnvironmentScope {
 public:
  // Only the name pointer is kept, so the name must outlive the scope, as string literals do.
  // Copying is deleted so the old value is restored once.
  EnvironmentScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentScope() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkerThreadCount, SetToAWholeNumberOrElseOnePerProcessor) {
  // hardware_concurrency may return 0, so the expected default is at least 1.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    std::optional<std::string> value;
    unsigned count;  // 0: refused
  };
  // Unset and empty both mean one thread per processor. Zero, words, trailing characters and a
  // leading space are refused with Error.
  const Case cases[] = {
      {std::nullopt, processors},
      {"", processors},
      {"3", 3},
      {"1", 1},
      {"0", 0},
      {"many", 0},
      {"3x", 0},
      {" 3", 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.value ? "\"" + *row.value + "\"" : "unset");
    EnvironmentScope scope("TUNELINK_WORKER_THREADS", row.value);
    if (row.count == 0) {
      EXPECT_THROW(worker_thread_count(), Error);
    } else {
      EXPECT_EQ(worker_thread_count(), row.count);
    }
  }
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Lowering the soft limit first makes the raise observable; the original limits are put back
  // before the checks.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace tunelink
