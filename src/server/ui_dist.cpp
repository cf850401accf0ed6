/*
 * Finds the web application's files by reading the program's own path from /proc/self/exe and
 * checking each folder above it for ui/dist.
 */
#include "server/ui_dist.h"

#include <system_error>

#include "core/errors.h"

namespace tunelink {

namespace fs = std::filesystem;

fs::path find_ui_dist_from(const fs::path& program) {
  fs::path dir = program;
  for (;;) {
    fs::path candidate = dir / "ui/dist";
    std::error_code ec;
    // Links are followed; an entry that cannot be examined counts as missing.
    if (fs::exists(candidate, ec) && !ec) return candidate;
    // At the filesystem root has_relative_path is false, so the climb ends there with an Error
    // instead of looping.
    if (!dir.has_relative_path()) throw Error("Cannot get parent of " + dir.string());
    dir = dir.parent_path();
  }
}

fs::path find_ui_dist() {
  fs::path program;
  try {
    program = fs::read_symlink("/proc/self/exe");
  } catch (const std::exception&) {
    rethrow_with_context("Cannot determine the program's own path");
  }
  return find_ui_dist_from(program);
}

}  // namespace tunelink
