/*
 * Keeps the current user's class registrations as key=value files, one per ProgID, in the folder
 * from registration_folder. write_registration checks its input, writes a per-process temporary
 * file and renames it over the target. Both find_registration overloads parse through read_file,
 * which rejects oversized files, files lacking a parsable clsid or a socket, and relative start
 * commands. Every ProgID used in a path first passes valid_prog_id, which admits no '/' and no
 * leading '.', so it always names a file inside the folder.
 */
#include "platform/automation/registration.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/errors.h"

namespace tunelink::automation {

namespace fs = std::filesystem;

namespace {

// Registration files are small; anything larger is not one of ours.
constexpr std::uintmax_t kMaxFileSize = std::uintmax_t{16} * 1024;

// Lines without '=' and unknown keys are skipped. The key ends at the first '=', so a value may
// itself hold '='. A repeated clsid or socket line overrides the earlier one, while start lines
// collect in file order.
std::optional<Registration> read_file(const fs::path& path, std::string prog_id) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxFileSize) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Registration registration;
  registration.prog_id = std::move(prog_id);
  bool have_clsid = false;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(line.data(), eq);
    std::string value = line.substr(eq + 1);
    if (key == "clsid") {
      // Tracks only the last clsid line: a valid one followed by a malformed one leaves have_clsid
      // false, and the file is rejected.
      have_clsid = parse_guid(value, registration.clsid);
    } else if (key == "socket") {
      registration.socket_path = value;
    } else if (key == "start") {
      registration.start_command.push_back(value);
    }
  }
  if (!have_clsid || registration.socket_path.empty()) return std::nullopt;
  // A start command runs without a shell, and only by its full path.
  if (!registration.start_command.empty() && !fs::path(registration.start_command.front()).is_absolute()) {
    return std::nullopt;
  }
  return registration;
}

}  // namespace

// "Rig.Server_2" passes; ".x", "a/b" and any 40-character name fail.
bool valid_prog_id(std::string_view prog_id) {
  if (prog_id.empty() || prog_id.size() > 39 || prog_id.front() == '.') return false;
  for (char c : prog_id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A set but relative XDG_DATA_HOME is ignored and HOME is tried next, giving
// $HOME/.local/share/tunelink/automation.
std::optional<fs::path> registration_folder() {
  fs::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && fs::path(data).is_absolute()) {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) {
    base = fs::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "tunelink" / "automation";
}

// Line breaks are refused because each field is written as one line, and a break would start a
// further key=value line in the file.
void write_registration(const Registration& registration) {
  if (!valid_prog_id(registration.prog_id)) throw Error("Invalid ProgID: " + registration.prog_id);
  for (const auto& text : registration.start_command) {
    if (text.find('\n') != std::string::npos) throw Error("A start argument holds a line break");
  }
  if (registration.socket_path.find('\n') != std::string::npos)
    throw Error("The socket path holds a line break");
  auto folder = registration_folder();
  if (!folder) throw Error("No folder for registrations: neither XDG_DATA_HOME nor HOME is an absolute path");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) throw Error(fmt::format("Cannot create {}: {}", folder->string(), ec.message()));
  fs::path path = *folder / registration.prog_id;
  fs::path temporary = path;
  // The temporary is the ProgID plus ".<pid>.tmp", such as "Rig.Server.4242.tmp". That name still
  // passes valid_prog_id, so it is the ".tmp" ending that keeps the CLSID scan from reading it.
  temporary += fmt::format(".{}.tmp", ::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "clsid=" << guid_text(registration.clsid) << "\n";
    out << "socket=" << registration.socket_path << "\n";
    for (const auto& text : registration.start_command) out << "start=" << text << "\n";
    out.flush();
    if (!out) throw Error("Cannot write " + temporary.string());
  }
  // Readers see the old file or the new one, never half of one.
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    throw Error(fmt::format("Cannot write {}", path.string()));
  }
}

bool remove_registration(std::string_view prog_id) {
  if (!valid_prog_id(prog_id)) return false;
  auto folder = registration_folder();
  if (!folder) return false;
  std::error_code ec;
  return fs::remove(*folder / std::string(prog_id), ec);
}

std::optional<Registration> find_registration(std::string_view prog_id) {
  if (!valid_prog_id(prog_id)) return std::nullopt;
  auto folder = registration_folder();
  if (!folder) return std::nullopt;
  return read_file(*folder / std::string(prog_id), std::string(prog_id));
}

// Reads entries in directory order and returns the first whose clsid matches. A missing folder or
// an iteration error ends the scan with nothing.
std::optional<Registration> find_registration(const CLSID& clsid) {
  auto folder = registration_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!valid_prog_id(name) || name.ends_with(".tmp") || !it->is_regular_file(ec)) continue;
    auto registration = read_file(it->path(), name);
    if (registration && registration->clsid == clsid) return registration;
  }
  return std::nullopt;
}

}  // namespace tunelink::automation
