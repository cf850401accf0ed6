/*
 * Turns the argument list into Options, or into an OptionsExit that carries its exit code and the
 * text to print. An unknown option is answered with the closest known switch, found by counting
 * shared three-character windows. flags_text and port derive, from the same Options, the values
 * that tell differently started copies apart. --close changes neither of them, so a closing start
 * reaches the copy started with the same other switches.
 */
#include "shell/options.h"

#include "core/log_text.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <set>
#include <tuple>

namespace tunelink {
namespace {

struct Switch {
  std::string_view text;
  std::string_view description;
};

// These are the usage lines; "-h, --help" is one line.
constexpr std::array<Switch, 4> kSwitches{{
    {"--dummy", "run with dummy radio instead of real radio"},
    {"--local-ui", "search for local ui dist dir instead of using remote server"},
    {"--close", "closes the running instance"},
    {"-h, --help", "display usage information"},
}};

// -h and --help are separate here, so each one can be suggested on its own.
constexpr std::array<std::string_view, 5> kSuggestions{"--dummy", "--local-ui", "--close", "-h", "--help"};

using Trigram = std::tuple<char32_t, char32_t, char32_t>;

// Code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. For "é" (C3 A9): 0xC3 gives a length of 2, 0xC3 &
    // 0x1F = 3, and (3 << 6) | 0x29 = 0xE9.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    // The input must already be valid UTF-8; the bound only stops the loop at the end of the text.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

// The n + 1 windows of three over two blanks, the text and one blank.
std::vector<Trigram> trigrams(std::string_view text) {
  // For "-h" the padded text is "  -h ", which gives "  -", " -h" and "-h ": three windows for two
  // characters.
  std::vector<char32_t> padded{U' ', U' '};
  const auto points = code_points(text);
  padded.insert(padded.end(), points.begin(), points.end());
  padded.push_back(U' ');
  std::vector<Trigram> out;
  for (std::size_t i = 0; i + 2 < padded.size(); ++i)
    out.emplace_back(padded[i], padded[i + 1], padded[i + 2]);
  return out;
}

OptionsExit refuse(std::string_view command, std::string_view message) {
  // Callers' messages end with a newline, so an empty line comes before the hint.
  return OptionsExit{1, {}, fmt::format("{}\nRun {} --help for more information.\n", message, command)};
}

}  // namespace

std::string command_name(std::string_view program_path) {
  std::string_view path = program_path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(program_path);
  return std::string(last);
}

std::string usage_text(std::string_view command_name) {
  std::string text = fmt::format(
      "Usage: {} [--dummy] [--local-ui] [--close]\n\nThe Quill Beacon - debug flags\n\n"
      "Options:\n",
      command_name);
  for (const auto& s : kSwitches)
    fmt::format_to(std::back_inserter(text), "  {:<18}{}\n", s.text, s.description);
  text += '\n';
  return text;
}

std::string_view suggest_option(std::string_view option) {
  const auto given = trigrams(option);
  std::string_view best = kSuggestions.front();
  std::size_t best_count = 0;
  bool first = true;
  for (const auto candidate : kSuggestions) {
    const auto grams = trigrams(candidate);
    const std::set<Trigram> set(grams.begin(), grams.end());
    std::size_t count = 0;
    // Each given window that appears in the candidate's set adds one, counting repeats. "--dumy"
    // scores 6 against "--dummy".
    for (const auto& g : given) count += set.count(g);
    // Strictly greater: on a tie the earlier option text stays.
    if (first || count > best_count) {
      best = candidate;
      best_count = count;
      first = false;
    }
  }
  return best;
}

OptionsResult read_options(std::span<const std::string> args) {
  for (const auto& arg : args) {
    // Every argument is checked, the program path included, before any option is read.
    if (!log::is_valid_utf8(arg)) return OptionsExit{1, {}, "Invalid utf8: " + log::utf8_lossy(arg) + "\n"};
  }
  const std::string command = args.empty() ? std::string() : command_name(args.front());

  Options options;
  bool help = false;
  bool end_of_options = false;
  // Index 0 is the program path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Switches before a help switch are accepted; a dash argument after it, other than "--" or
    // another help switch, is refused.
    if (!end_of_options && (arg == "--help" || arg == "-h")) {
      help = true;
    } else if (!end_of_options && arg.starts_with('-')) {
      if (arg == "--") {
        end_of_options = true;
      } else if (help) {
        return refuse(command, "Trailing arguments are not allowed after `help`.");
      } else if (arg == "--dummy") {
        options.dummy = true;
      } else if (arg == "--local-ui") {
        options.local_ui = true;
      } else if (arg == "--close") {
        options.close = true;
      } else {
        return refuse(command, fmt::format("Unrecognized argument: \"{}\". Did you mean \"{}\"?\n", arg,
                                           suggest_option(arg)));
      }
    } else {
      // Plain arguments are always refused, including everything after "--": "prog -- --dummy"
      // refuses "--dummy".
      return refuse(command, fmt::format("Unrecognized argument: {}\n", arg));
    }
  }
  // Help is answered only after the whole list has been read without a refusal.
  if (help) return OptionsExit{0, usage_text(command), {}};
  return options;
}

OptionsResult read_options(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // A null entry in argv becomes an empty string.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return read_options(args);
}

std::string flags_text(const Options& options) {
  std::string text;
  if (options.dummy) text = "dummy";
  // For example, both switches give "dummy-local_ui".
  if (options.local_ui) text += text.empty() ? "local_ui" : "-local_ui";
  return text;
}

std::uint16_t port(const Options& options) {
  std::uint16_t value = 3000;
  // 3000 has bits 1 and 2 clear, so the OR adds: both switches give 3006.
  if (options.dummy) value |= 1U << 1;
  if (options.local_ui) value |= 1U << 2;
  return value;
}

}  // namespace tunelink
