// The command line: three switches, the usage text, and the two values that
// tell the program's copies apart.
//
//   auto result = read_options(argc, argv);
//   if (auto* done = std::get_if<OptionsExit>(&result)) {
//     // print done->out to standard output, done->err to standard error,
//     // then end the process with done->exit_code
//   }
//   const Options& options = std::get<Options>(result);
//   start(flags_text(options), port(options));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tunelink {

struct Options {
  bool dummy = false;     // --dummy: the dummy radio instead of the real one
  bool local_ui = false;  // --local-ui: web files from a local ui/dist folder
  bool close = false;     // --close: ask the running copy to quit

  friend bool operator==(const Options&, const Options&) = default;
};

// What to do when the command line asks for help or cannot be used: write
// `out` to standard output and `err` to standard error (either may be
// empty), then end the process with `exit_code` (0 for help, 1 otherwise).
struct OptionsExit {
  int exit_code = 0;
  std::string out;
  std::string err;

  friend bool operator==(const OptionsExit&, const OptionsExit&) = default;
};

using OptionsResult = std::variant<Options, OptionsExit>;

// Reads the argument list, the program path first. Arguments are bytes; one
// that is not valid UTF-8 ends the process ("Invalid utf8: " and the
// argument with U+FFFD replacements). "-h" or "--help" gives the usage text;
// "--" ends the switches; every other argument is refused, an unknown
// option with a suggestion of the closest switch.
OptionsResult read_options(std::span<const std::string> args);
OptionsResult read_options(int argc, const char* const* argv);

// The usage text for `command_name`, ending with an empty line.
std::string usage_text(std::string_view command_name);

// The last component of the program path, or the whole path when it has none.
std::string command_name(std::string_view program_path);

// The closest of "--dummy", "--local-ui", "--close", "-h", "--help" to
// `option` by trigram similarity; on equal scores the earlier one.
std::string_view suggest_option(std::string_view option);

// "dummy", "local_ui", both joined with "-", or empty.
std::string flags_text(const Options& options);

// 3000, plus 2 with --dummy, plus 4 with --local-ui.
std::uint16_t port(const Options& options);

}  // namespace tunelink
