// The stand-in OmniRig server as a child process, in a registration folder
// of the test's own, and the commands its standard input takes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tunelink::testing {

class RigServerProcess {
 public:
  // Starts build/rigserver with `args` and waits for its "ready" line.
  RigServerProcess(const std::filesystem::path& socket_path, const std::vector<std::string>& args);
  ~RigServerProcess();
  RigServerProcess(const RigServerProcess&) = delete;
  RigServerProcess& operator=(const RigServerProcess&) = delete;

  bool ready() const { return ready_; }
  // One command line and its one-line answer ("" when the server is gone).
  std::string command(const std::string& line);
  // The "stats" answer as name -> value.
  std::map<std::string, std::string> stats();
  unsigned count(const std::string& name);
  // Waits for the process to end; its wait status.
  int wait_for_exit();

 private:
  pid_t pid_ = -1;
  std::FILE* to_server_ = nullptr;
  std::FILE* from_server_ = nullptr;
  bool ready_ = false;
  bool reaped_ = false;
};

// Runs a test with XDG_DATA_HOME pointing into a fresh temporary folder, so
// that registrations are the test's own.
class RigServerTest : public ::testing::Test {
 public:
  static std::filesystem::path rigserver_path();

 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server on this test's socket; it registers itself.
  RigServerProcess& start_server(std::vector<std::string> args = {});
  void stop_server() { server_.reset(); }
  RigServerProcess& server() { return *server_; }

  std::filesystem::path folder_;
  std::filesystem::path socket_path_;

 private:
  std::unique_ptr<RigServerProcess> server_;
  std::string saved_data_home_;
  bool had_data_home_ = false;
};

}  // namespace tunelink::testing
