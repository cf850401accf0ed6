// The one-copy check: the named mutex between processes, the decision, and
// the request a second start sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/errors.h"
#include "platform/named_mutex.h"
#include "shell/instance.h"

namespace tunelink {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // Remembers any current value before overwriting it, so the destructor can put it back. Only the
  // pointer to the name is kept, so the name must outlive the object, as the string literals used
  // here do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Restores the saved value, or removes the variable if it was unset before, so later tests see
  // the environment as it was.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// mkdtemp fills in the XXXXXX part in place and creates the folder, giving each caller its own
// empty folder under the system temp path.
fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "tl-mutex-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A child process that creates the mutex `name` and holds it until its
// release pipe closes.
struct Child {
  pid_t pid = -1;
  int release_fd = -1;
  bool existed = false;
};

// Forks a child that takes the mutex and reports over the ready pipe whether it already existed
// ('e') or was created ('c'). The parent's one-byte read makes the function return only once the
// child holds the mutex, so the caller's checks cannot race its creation. The child then blocks on
// the release pipe until the parent closes its write end, and leaves with _exit so no atexit
// handlers or destructors run in the copied process.
Child hold_in_child(const std::string& name) {
  int ready[2], release[2];
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the pipe ends it does not use; a child still holding release[1] would never
    // see end-of-file on release[0].
    close(ready[0]);
    close(release[1]);
    auto mutex = NamedMutex::create(name);
    char state = mutex.existed() ? 'e' : 'c';
    (void)!write(ready[1], &state, 1);
    char go;
    (void)!read(release[0], &go, 1);
    _exit(0);
  }
  // With the parent's copy of ready[1] closed, the read below returns 0 instead of hanging if the
  // child dies before writing.
  close(ready[1]);
  close(release[0]);
  char state = 0;
  EXPECT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  return Child{pid, release[1], state == 'e'};
}

// SIGKILL gives the child no chance to clean up, so the test checks that the hold ends with the
// process itself. Closing the release end wakes a child still alive, and waitpid waits until it
// has exited, so the next create sees it fully gone.
void end_child(Child& child, bool kill_it) {
  if (kill_it) kill(child.pid, SIGKILL);
  close(child.release_fd);
  int status = 0;
  waitpid(child.pid, &status, 0);
}

// Member order matters: folder_ is created before runtime_ points XDG_RUNTIME_DIR at it, so each
// test's mutexes live in a fresh folder that TearDown removes.
class NamedMutexTest : public ::testing::Test {
 protected:
  fs::path folder_ = make_temp_folder();
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", folder_.string()};
  void TearDown() override { fs::remove_all(folder_); }
};

TEST_F(NamedMutexTest, OneProcessHoldsItUntilItEndsEvenWhenKilled) {
  // Runs once ending the holder normally and once killing it; both times the name must be free
  // afterwards.
  for (bool kill_it : {false, true}) {
    SCOPED_TRACE(kill_it ? "killed" : "ended");
    Child child = hold_in_child("QuillBeacon-dummy");
    ASSERT_FALSE(child.existed);
    EXPECT_TRUE(NamedMutex::create("QuillBeacon-dummy").existed());
    // Another name is another copy.
    EXPECT_FALSE(NamedMutex::create("QuillBeacon-").existed());
    end_child(child, kill_it);
    EXPECT_FALSE(NamedMutex::create("QuillBeacon-dummy").existed());
  }
}

// The parent creates the mutex and a child then finds it existing. After the parent's close() a
// fresh child must create it anew, so close() gives up the hold while the object still exists.
TEST_F(NamedMutexTest, ClosingReleasesItForTheNextProcess) {
  auto mutex = NamedMutex::create("QuillBeacon-local_ui");
  ASSERT_FALSE(mutex.existed());
  Child child = hold_in_child("QuillBeacon-local_ui");
  EXPECT_TRUE(child.existed);
  end_child(child, false);
  mutex.close();
  child = hold_in_child("QuillBeacon-local_ui");
  EXPECT_FALSE(child.existed);
  end_child(child, false);
}

// With XDG_RUNTIME_DIR empty, the lock goes in TMPDIR/tunelink-<uid>, made with mode 0700 and
// holding a file named after the mutex with ".lock" added.
TEST(NamedMutexFolder, WithoutRuntimeFolderUsesAPrivateTempFolder) {
  fs::path temp = make_temp_folder();
  ScopedEnv tmpdir("TMPDIR", temp.string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", "");
  fs::path folder = temp / ("tunelink-" + std::to_string(getuid()));

  { EXPECT_FALSE(NamedMutex::create("QuillBeacon-").existed()); }
  struct stat info {};
  // stat runs after the inner scope has ended the mutex; the folder remains.
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(folder / "QuillBeacon-.lock"));

  // A folder others can write to could hold someone else's lock file.
  chmod(folder.c_str(), 0777);
  // Once the folder is open to everyone, create must refuse it, reported as error code 1.
  try {
    NamedMutex::create("QuillBeacon-");
    ADD_FAILURE() << "an open folder was used";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "CreateMutex failed with error code 1");
  }
  fs::remove_all(temp);
}

// The inner catch checks the message and then rethrows, so EXPECT_THROW still sees an Error
// escape. A name containing a slash yields code 22; a runtime folder that does not exist yields
// code 2.
TEST_F(NamedMutexTest, UnusableNameOrFolderReportsTheErrorCode) {
  EXPECT_THROW(
      {
        try {
          NamedMutex::create("a/b");
        } catch (const Error& error) {
          EXPECT_STREQ(error.what(), "CreateMutex failed with error code 22");
          throw;
        }
      },
      Error);
  // Nested inside the fixture's own ScopedEnv, this one puts the fixture's folder back when the
  // test body ends.
  ScopedEnv runtime("XDG_RUNTIME_DIR", (folder_ / "missing").string());
  try {
    NamedMutex::create("QuillBeacon-");
    ADD_FAILURE() << "a missing folder was used";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "CreateMutex failed with error code 2");
  }
}

// Whether the mutex already existed and whether a close was asked for pick one of four outcomes;
// only a new mutex without a close request runs the program.
TEST(StartDecision, FourWays) {
  struct Case {
    bool existed, close;
    StartDecision decision;
  } cases[] = {
      {false, false, StartDecision::Run},
      {false, true, StartDecision::NoRunningInstance},
      {true, true, StartDecision::SendExit},
      {true, false, StartDecision::SendOpen},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_decision(c.existed, c.close), c.decision) << c.existed << c.close;
  }
  EXPECT_EQ(instance_mutex_name(""), "QuillBeacon-");
  EXPECT_EQ(instance_mutex_name("dummy-local_ui"), "QuillBeacon-dummy-local_ui");
  EXPECT_EQ(instance_url(3002, true), "http://127.0.0.1:3002/exit");
  EXPECT_EQ(instance_url(3000, false), "http://127.0.0.1:3000/open");
}

// A one-connection server on loopback that answers with `reply` and then
// keeps the connection open without sending more.
class ReplyServer {
 public:
  // Binding with a zeroed address leaves port 0, so the system picks a free loopback port, read
  // back with getsockname. The thread serves one connection: it reads until the blank line ending
  // the headers, or until end-of-file or an error, stores the request, sends the reply, and then
  // blocks until the client disconnects, never closing first. A client that waited for a full body
  // would therefore hang.
  explicit ReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      request_ = request;
      (void)!write(client, reply_.data(), reply_.size());
      char rest;
      (void)!read(client, &rest, 1);  // until the client goes
      close(client);
    });
  }
  // shutdown on the listening socket makes an accept that never got a client return an error, so
  // the thread can be joined even when no request came.
  ~ReplyServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

// The reply promises 100000 body bytes but sends seven and keeps the connection open, so
// notify_running_instance returns in time only if it stops after the status and headers; the
// ten-second bound catches any wait.
TEST(NotifyRunningInstance, AnyReplyCountsAsDoneWithoutReadingTheBody) {
  // An error status whose body never arrives: the headers are enough.
  ReplyServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\npartial");
  auto started = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(notify_running_instance(server.port(), true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const std::string& request = server.request();
  EXPECT_EQ(request.rfind("POST /exit HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Length: 0\r\n"), std::string::npos) << request;
  // Nothing of the program's own: the protocol's headers and the client's default Accept.
  std::vector<std::string> names;
  // Header lines start after the request line's CRLF and end at the empty line; each name is the
  // text before its colon. Sorting makes the comparison independent of header order.
  for (std::size_t at = request.find("\r\n") + 2;
       at < request.size() && request.compare(at, 2, "\r\n") != 0;) {
    std::size_t end = request.find("\r\n", at);
    names.push_back(request.substr(at, request.find(':', at) - at));
    at = end + 2;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length", "Host"})) << request;
}

// Both proxy variables point at port 9 on loopback, which nobody serves here, and both spellings
// of no_proxy are removed so no exemption applies; the request must still reach the server
// directly.
TEST(NotifyRunningInstance, GoesStraightToTheLocalCopyWhateverTheProxySettings) {
  // A proxy that nobody serves: the request must not go there.
  ReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  std::string unserved = "http://127.0.0.1:9";
  for (const char* name : {"http_proxy", "all_proxy"}) setenv(name, unserved.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  EXPECT_NO_THROW(notify_running_instance(server.port(), false));
  for (const char* name : {"http_proxy", "all_proxy"}) unsetenv(name);
  EXPECT_EQ(server.request().rfind("POST /open HTTP/1.1\r\n", 0), 0u) << server.request();
}

// The inner scope ends the server, so its port has no listener. The error chain has two links: the
// client's message with the full URL, then its cause, checked only for "onnect" so either
// capitalisation of "connect" matches.
TEST(NotifyRunningInstance, NoListenerIsAnErrorWithTheClientsReason) {
  std::uint16_t port;
  {
    ReplyServer closed("");
    port = closed.port();
  }
  try {
    notify_running_instance(port, false);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    auto chain = error_chain(error);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/open)");
    EXPECT_NE(chain[1].find("onnect"), std::string::npos) << chain[1];
  }
}

}  // namespace
}  // namespace tunelink
