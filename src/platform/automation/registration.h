// Class registration for the current user: one small file per ProgID in
// <local data>/tunelink/automation/, where <local data> is $XDG_DATA_HOME or
// else $HOME/.local/share. A file holds lines of key=value:
//
//   clsid={7D3A2C1E-5B8F-4E6A-9C0D-2F1B3A4C5D6E}
//   socket=/run/user/1000/tunelink/rigserver.sock
//   start=/usr/local/bin/rigserver      (optional: the command, one
//   start=--exit-when-idle               argument per line, no shell)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/automation.h"

namespace tunelink::automation {

struct Registration {
  std::string prog_id;
  CLSID clsid;
  std::string socket_path;
  std::vector<std::string> start_command;  // empty: the server is started by hand
};

// Letters, digits, '.', '_' and '-', not starting with '.', up to 39 characters.
bool valid_prog_id(std::string_view prog_id);

// The registration folder, or nothing when neither variable gives an
// absolute path.
std::optional<std::filesystem::path> registration_folder();

// Throws Error when the file cannot be written.
void write_registration(const Registration& registration);
// True when there was one to remove.
bool remove_registration(std::string_view prog_id);

std::optional<Registration> find_registration(std::string_view prog_id);
std::optional<Registration> find_registration(const CLSID& clsid);

}  // namespace tunelink::automation
