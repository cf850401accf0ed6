// The per-user folders the program keeps its files in, found the way the
// desktop's base-directory convention gives them.
#pragma once

#include <filesystem>
#include <optional>

namespace tunelink::platform {

enum class KnownFolder {
  // $XDG_DATA_HOME, else $HOME/.local/share.
  LocalAppData,
  // $XDG_CONFIG_HOME, else $HOME/.config.
  RoamingAppData,
};

// The folder's path, or nothing when neither variable gives an absolute
// path (a relative value is ignored, as the convention says). The folder
// itself need not exist.
std::optional<std::filesystem::path> known_folder_path(KnownFolder folder);

}  // namespace tunelink::platform
