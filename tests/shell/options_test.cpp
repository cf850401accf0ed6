/*
 * Checks read_options, which turns tunelink's command line into either an Options value or an
 * OptionsExit holding an exit code with text for standard output or standard error. It also checks
 * command_name, which takes the name shown in replies from the program path, and suggest_option,
 * which picks the option closest to a mistyped argument. The table tests feed their rows through
 * the read helper and compare whole results.
 */
#include "shell/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunelink {
namespace {

// Expected help text for the command name "tunelink", compared byte for byte, including its
// closing blank line.
const std::string kUsage =
    "Usage: tunelink [--dummy] [--local-ui] [--close]\n"
    "\n"
    "The Quill Beacon - debug flags\n"
    "\n"
    "Options:\n"
    "  --dummy           run with dummy radio instead of real radio\n"
    "  --local-ui        search for local ui dist dir instead of using remote server\n"
    "  --close           closes the running instance\n"
    "  -h, --help        display usage information\n"
    "\n";

// The last line of each refusal except the invalid-UTF-8 ones, which end right after the shown
// argument.
const std::string kRun = "Run tunelink --help for more information.\n";

// read_options treats the first element as the program path; this path makes the command name
// "tunelink", so the replies match kUsage and kRun.
OptionsResult read(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/tunelink/bin/tunelink");
  return read_options(args);
}

// The port is 3000 plus 2 for dummy and 4 for local-ui, so both give 3006. Close changes neither
// the port nor the flags text, which lists dummy before local_ui in any argument order. Repeated
// flags are accepted, and a "--" with nothing after it ends reading without error.
TEST(ReadOptions, AcceptedCommandLines) {
  struct Row {
    std::vector<std::string> args;
    Options options;
    std::string flags;
    std::uint16_t port;
  };
  // Each Options triple reads dummy, local-ui, close, as the single-flag rows show.
  const Row rows[] = {
      {{}, {}, "", 3000},
      {{"--dummy"}, {true, false, false}, "dummy", 3002},
      {{"--local-ui"}, {false, true, false}, "local_ui", 3004},
      {{"--dummy", "--local-ui"}, {true, true, false}, "dummy-local_ui", 3006},
      {{"--local-ui", "--dummy"}, {true, true, false}, "dummy-local_ui", 3006},
      {{"--dummy", "--dummy"}, {true, false, false}, "dummy", 3002},
      {{"--close"}, {false, false, true}, "", 3000},
      {{"--dummy", "--close"}, {true, false, true}, "dummy", 3002},
      {{"--close", "--local-ui", "--close"}, {false, true, true}, "local_ui", 3004},
      {{"--"}, {}, "", 3000},
      {{"--dummy", "--"}, {true, false, false}, "dummy", 3002},
  };
  for (const auto& row : rows) {
    const auto result = read(row.args);
    // Stops the test at the first refused row, so std::get below cannot throw.
    ASSERT_TRUE(std::holds_alternative<Options>(result)) << ::testing::PrintToString(row.args);
    const auto& options = std::get<Options>(result);
    EXPECT_EQ(options, row.options) << ::testing::PrintToString(row.args);
    EXPECT_EQ(flags_text(options), row.flags);
    EXPECT_EQ(port(options), row.port);
  }
}

// Help wins over flags given before it and exits 0 with usage on standard output, while refusals
// exit 1 with text on standard error. After help, a dash-led argument draws the trailing-argument
// message but a bare word is still unrecognized. Anything after "--", even "-h" or another "--",
// is unrecognized.
TEST(ReadOptions, HelpAndRefusals) {
  const std::string trailing = "Trailing arguments are not allowed after `help`.\n" + kRun;
  const auto unrecognized = [](const std::string& arg) {
    return "Unrecognized argument: " + arg + "\n\n" + kRun;
  };
  // Only the suggestion form quotes the argument, so an empty argument in the plain form leaves
  // nothing before the blank line.
  const auto suggested = [](const std::string& arg, const std::string& option) {
    return "Unrecognized argument: \"" + arg + "\". Did you mean \"" + option + "\"?\n\n" + kRun;
  };
  struct Row {
    std::vector<std::string> args;
    OptionsExit exit;
  };
  // The UTF-8 rows name only the first invalid argument, with its bad bytes shown as U+FFFD and no
  // kRun line.
  const Row rows[] = {
      {{"--help"}, {0, kUsage, ""}},
      {{"-h"}, {0, kUsage, ""}},
      {{"--dummy", "--help"}, {0, kUsage, ""}},
      {{"-h", "--help", "-h"}, {0, kUsage, ""}},
      {{"-h", "--"}, {0, kUsage, ""}},  // "--" comes before the trailing-argument rule
      {{"--help", "--dummy"}, {1, "", trailing}},
      {{"-h", "-x"}, {1, "", trailing}},  // no suggestion after help
      {{"-h", "-"}, {1, "", trailing}},
      {{"--help", "word"}, {1, "", unrecognized("word")}},
      {{"-h", "--", "--dummy"}, {1, "", unrecognized("--dummy")}},
      {{"--", "--dummy"}, {1, "", unrecognized("--dummy")}},
      {{"--", "-h"}, {1, "", unrecognized("-h")}},
      {{"--", "--"}, {1, "", unrecognized("--")}},
      {{"dummy"}, {1, "", unrecognized("dummy")}},
      {{""}, {1, "", unrecognized("")}},
      {{"--dummy", "x", "--help"}, {1, "", unrecognized("x")}},  // the walk ends at the first refusal
      {{"--dumy"}, {1, "", suggested("--dumy", "--dummy")}},
      {{"--dumy", "--other"}, {1, "", suggested("--dumy", "--dummy")}},
      {{"--close", "--Close"}, {1, "", suggested("--Close", "--close")}},
      // Arguments are checked for UTF-8 before anything else, help included.
      {{"--dummy",
        "a\xff\xfe"
        "b"},
       {1, "", "Invalid utf8: a\uFFFD\uFFFDb\n"}},
      {{"-h", "\xed\xa0\x80x"}, {1, "", "Invalid utf8: \uFFFD\uFFFD\uFFFDx\n"}},
      {{"\xc3", "\xff"}, {1, "", "Invalid utf8: \uFFFD\n"}},
  };
  for (const auto& row : rows) {
    const auto result = read(row.args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(result)) << ::testing::PrintToString(row.args);
    const auto& exit = std::get<OptionsExit>(result);
    EXPECT_EQ(exit.exit_code, row.exit.exit_code) << ::testing::PrintToString(row.args);
    EXPECT_EQ(exit.out, row.exit.out) << ::testing::PrintToString(row.args);
    EXPECT_EQ(exit.err, row.exit.err) << ::testing::PrintToString(row.args);
  }
}

// The program path gets the same UTF-8 check, so the refusal comes before "--dummy" is read.
TEST(ReadOptions, InvalidProgramPathIsRefusedToo) {
  const std::vector<std::string> args{"/bin/tune\x80link", "--dummy"};
  EXPECT_EQ(std::get<OptionsExit>(read_options(args)),
            (OptionsExit{1, "", "Invalid utf8: /bin/tune\uFFFDlink\n"}));
}

// command_name keeps what follows the last slash, ignores a trailing slash ("/usr/bin/" gives
// "bin"), keeps any extension, and returns "/" and "" unchanged.
TEST(ReadOptions, CommandNameIsTheLastPathComponent) {
  struct Row {
    std::string path;
    std::string name;
  };
  const Row rows[] = {
      {"/tools/tunelink.exe", "tunelink.exe"},
      {"tunelink", "tunelink"},
      {"./build/tunelink", "tunelink"},
      {"/usr/bin/", "bin"},
      {"/", "/"},
      {"..", ".."},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(command_name(row.path), row.name) << row.path;

  const std::vector<std::string> help{"/tools/tunelink.exe", "--help"};
  EXPECT_TRUE(std::get<OptionsExit>(read_options(help))
                  .out.starts_with("Usage: tunelink.exe [--dummy] [--local-ui] [--close]\n\n"));
  const std::vector<std::string> bad{"/tools/tunelink.exe", "x"};
  EXPECT_TRUE(std::get<OptionsExit>(read_options(bad))
                  .err.ends_with("\nRun tunelink.exe --help for more information.\n"));
}

TEST(ReadOptions, UsageTextByteForByte) {
  EXPECT_EQ(usage_text("tunelink"), kUsage);
  // The argc/argv overload must give the same OptionsExit as the vector form.
  const char* argv[] = {"tunelink", "-h"};
  EXPECT_EQ(std::get<OptionsExit>(read_options(2, argv)), (OptionsExit{0, kUsage, ""}));
}

// Matching is case-sensitive, since "--DUMMY" only ties. Any text gets an answer, even text
// sharing nothing with the options such as "-", and a tie falls to "--dummy" as the earlier
// option.
TEST(SuggestOption, ClosestByTrigramsEarlierWinsTies) {
  struct Row {
    std::string given;
    std::string suggested;
  };
  const Row rows[] = {
      {"--dumy", "--dummy"},
      {"--local_ui", "--local-ui"},
      {"--local", "--local-ui"},
      {"--hel", "--help"},
      {"--helpme", "--help"},
      {"--clos", "--close"},
      {"--dummy=1", "--dummy"},
      {"-hh", "-h"},
      {"-he-he", "--help"},  // "-he" counts twice: 3 against 2 for "-h"
      {"--d\u00fcmmy", "--dummy"},
      // Ties: the earlier option text wins.
      {"--DUMMY", "--dummy"},
      {"-x", "--dummy"},
      {"-", "--dummy"},
      {"--exit", "--dummy"},
  };
  for (const auto& row : rows) EXPECT_EQ(suggest_option(row.given), row.suggested) << row.given;
}

}  // namespace
}  // namespace tunelink
