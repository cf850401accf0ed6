/*
 * Tests log directive parsing and filter decisions. parse_directive turns text of the form
 * target[span]=level into a Directive with an optional target, an optional span selector and a
 * level. Filter::parse splits the text on commas and names the directive that fails. enabled lets
 * the most specific directive decide for a target. max_level reports the most verbose level that
 * any target can reach.
 */
#include "core/log_filter.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tunelink::log {
namespace {

// Shorthand for a part that the expected Directive lacks.
constexpr std::nullopt_t none = std::nullopt;

TEST(LogDirective, ParsesEveryForm) {
  struct Row {
    std::string text;
    Directive expected;
  };
  // The rows show that level names ignore case, that digits 0 to 5 run from Off to Trace, and that
  // a bare target or one with an empty "=" means Trace. "6" is not a level digit, so it is read as
  // a target. A span selector goes in brackets before or after the target and may hold blanks,
  // braces and commas.
  const Row rows[] = {
      {"info", {none, none, Level::Info}},
      {"INFO", {none, none, Level::Info}},
      {"wArN", {none, none, Level::Warn}},
      {"off", {none, none, Level::Off}},
      {"0", {none, none, Level::Off}},
      {"1", {none, none, Level::Error}},
      {"2", {none, none, Level::Warn}},
      {"3", {none, none, Level::Info}},
      {"4", {none, none, Level::Debug}},
      {"5", {none, none, Level::Trace}},
      {"tunelink", {"tunelink", none, Level::Trace}},
      {"tunelink=", {"tunelink", none, Level::Trace}},
      {"tunelink=ERROR", {"tunelink", none, Level::Error}},
      {"tunelink::server=2", {"tunelink::server", none, Level::Warn}},
      {"my-crate_9::x=debug", {"my-crate_9::x", none, Level::Debug}},
      {"6", {"6", none, Level::Trace}},  // not a level digit, so a target
      {"[conn]=trace", {none, "conn", Level::Trace}},
      {"[conn{peer=1, x}]tunelink=debug", {"tunelink", "conn{peer=1, x}", Level::Debug}},
      {"tunelink[conn]=info", {"tunelink", "conn", Level::Info}},
      {"tunelink[]", {"tunelink", "", Level::Trace}},
      {"[a b]", {none, "a b", Level::Trace}},
  };
  for (const auto& row : rows) {
    try {
      // A thrown Error becomes a failure that names the text, and the loop goes on to the
      // remaining rows.
      EXPECT_EQ(parse_directive(row.text), row.expected) << row.text;
    } catch (const Error& e) {
      ADD_FAILURE() << row.text << ": " << e.what();
    }
  }
}

TEST(LogDirective, RefusesMalformedDirectives) {
  struct Row {
    std::string text;
    std::string reason;
  };
  // Blanks are refused outside brackets, and everything after the first "=" is taken as the level,
  // hence "b=c". "=info" has nothing before the "=".
  const Row rows[] = {
      {" info", "a blank is not allowed outside square brackets"},
      {"info ", "a blank is not allowed outside square brackets"},
      {"tunelink =debug", "a blank is not allowed outside square brackets"},
      {"tunelink= debug", "a blank is not allowed outside square brackets"},
      {"tune link", "a blank is not allowed outside square brackets"},
      {"tunelink=verbose", "unknown level \"verbose\""},
      {"tunelink=6", "unknown level \"6\""},
      {"a=b=c", "unknown level \"b=c\""},
      {"=info", "no target, span selector or level"},
      {"tunelink/x", "unexpected character '/'"},
      {"[conn", "unclosed '[' in span selector"},
      {"[conn{x=1]", "unclosed '{' in span selector"},
      {"[a]x[b]", "only one span selector is allowed"},
  };
  for (const auto& row : rows) {
    try {
      parse_directive(row.text);
      ADD_FAILURE() << "accepted: " << row.text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), row.reason) << row.text;
    }
  }
}

TEST(LogFilter, NamesTheDirectiveThatFails) {
  try {
    // The empty directive between the two commas is passed over. The third directive fails, giving
    // a chain of the naming context and then the parser's reason.
    Filter::parse("info,,tunelink=loud");
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e),
              (std::vector<std::string>{"Invalid directive \"tunelink=loud\"", "unknown level \"loud\""}));
  }
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
  struct Row {
    std::string filter;
    Level level;
    std::string target;
    bool taken;
  };
  // For "error,a=warn,a::b=trace" and target "a::x", "a" wins over the bare "error" because it is
  // the longer match. Its warn limit then passes Warn but not Info.
  const Row rows[] = {
      // A longer target before a shorter one, any target before none.
      {"error,a=warn,a::b=trace", Level::Trace, "a::b::c", true},
      {"error,a=warn,a::b=trace", Level::Info, "a::x", false},
      {"error,a=warn,a::b=trace", Level::Warn, "a::x", true},
      {"error,a=warn,a::b=trace", Level::Warn, "z", false},
      {"a::b=trace,a=off", Level::Error, "a::c", false},
      {"a::b=trace,a=off", Level::Trace, "a::b", true},
      // The order in the text does not matter, except that a repeated
      // target takes the earlier one's place.
      {"trace,a=off", Level::Error, "a", false},
      {"a=off,trace", Level::Error, "a", false},
      {"warn,error", Level::Warn, "x", false},
      {"a=error,a=debug", Level::Debug, "a", true},
      // A target matches every target it begins.
      {"tune=debug", Level::Debug, "tunelink::server", true},
      // No directive applies: not taken.
      {"a=trace", Level::Error, "b", false},
      {"", Level::Error, "b", false},
      // Off passes nothing, trace everything.
      {"off", Level::Error, "x", false},
      {"a", Level::Trace, "a", true},
      // Events are outside every span, so span directives never decide.
      {"[conn]=trace", Level::Error, "x", false},
      {"info,[conn]x=trace", Level::Debug, "x", false},
      {"x=info,x[conn]=off", Level::Info, "x", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Filter::parse(row.filter).enabled(row.level, row.target), row.taken)
        << row.filter << " / " << static_cast<int>(row.level) << " " << row.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseReachableLimit) {
  // "a=debug" lifts the result to Debug. "[conn]=trace" never decides an event, so it does not
  // raise the result. In "a=trace,a=info" the later "a" replaces the earlier, leaving Info.
  EXPECT_EQ(Filter::parse("warn,a=debug,b=error").max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("warn,[conn]=trace").max_level(), Level::Warn);
  EXPECT_EQ(Filter::parse("a=trace,a=info").max_level(), Level::Info);
  // An empty Filter passes nothing, so its limit is Off.
  EXPECT_EQ(Filter().max_level(), Level::Off);
}

}  // namespace
}  // namespace tunelink::log
