#include "platform/process_environment.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace tunelink {
namespace {

constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kNoBus = "disabled:";

std::vector<std::string>& added() {
  static std::vector<std::string> names;
  return names;
}

// Sets `name` unless it is set to something already, and remembers that we did.
void add(const char* name, const char* value) {
  const char* current = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  if (current != nullptr && *current != '\0') return;
  setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe): before any thread starts
  added().emplace_back(name);
}

// What GLib and libdbus look for before they fall back to autolaunching: an
// address, or the per-user bus socket.
bool session_bus_announced() {
  const char* address = std::getenv(kBusVariable);  // NOLINT(concurrency-mt-unsafe)
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat info {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

void prepare_process_environment() {
  // Nothing here draws with OpenGL; without this GDK probes GL visuals at
  // start-up, which loads the GL drivers and triples the resident memory.
  add("GDK_GL", "disable");
  if (!session_bus_announced()) add(kBusVariable, kNoBus);
}

const std::vector<std::string>& added_environment() { return added(); }

bool session_bus_disabled() {
  const char* address = std::getenv(kBusVariable);  // NOLINT(concurrency-mt-unsafe): read only
  return address != nullptr && std::strcmp(address, kNoBus) == 0;
}

}  // namespace tunelink
