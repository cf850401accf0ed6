/*
 * Finds the per-user data and config folders from the XDG variables, falling back to HOME; a
 * variable that is unset, empty or relative counts as absent.
 */
#include "platform/known_folders.h"

#include <cstdlib>

namespace tunelink::platform {
namespace {

std::optional<std::filesystem::path> absolute_from(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
  const bool local = folder == KnownFolder::LocalAppData;
  if (auto path = absolute_from(local ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME")) return path;
  // With HOME=/home/u and no usable XDG_DATA_HOME, LocalAppData gives /home/u/.local/share.
  if (auto home = absolute_from("HOME")) return local ? *home / ".local" / "share" : *home / ".config";
  return std::nullopt;
}

}  // namespace tunelink::platform
