// Where the local copy of the web application lives: the first "ui/dist"
// found going up from the running program's own file.
#pragma once

#include <filesystem>

namespace tunelink {

// The first existing entry `dir`/ui/dist, `dir` being the program's own
// path, then each folder above it up to the root. Throws Error "Cannot get
// parent of <root>" when there is none, or the cause when the program's
// path cannot be read.
std::filesystem::path find_ui_dist();
std::filesystem::path find_ui_dist_from(const std::filesystem::path& program);

}  // namespace tunelink
