// Which events an output takes: an ordered set of directives, each with an
// optional target, an optional span selector and a level limit.
//
//   Filter filter = Filter::parse("warn,tunelink::server=debug");
//   filter.enabled(Level::Debug, "tunelink::server::radio");  // true
//   filter.enabled(Level::Info, "hyper");                     // false
//
// Directive grammar (comma-separated; empty pieces are skipped):
//   level                      the limit for every target
//   target=level               the limit for targets beginning with `target`
//   target, target=            every level for that target
//   [span{fields}]target=level a span selector before or after the target
// A level is trace, debug, info, warn, error or off in any letter case, or a
// digit 0 (off) to 5 (trace). A target is letters, digits, '_', ':' and '-'.
#pragma once

#include "core/log.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunelink::log {

struct Directive {
  std::optional<std::string> target;
  // The text between the square brackets, when the directive has a selector.
  std::optional<std::string> span;
  Level limit = Level::Trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

// Parses one directive; throws tunelink::Error naming what is wrong.
Directive parse_directive(std::string_view text);

class Filter {
 public:
  Filter() = default;

  // One directive without a target: `limit` for every event.
  static Filter at_most(Level limit);

  // Parses comma-separated directives; throws tunelink::Error for the first
  // piece that does not parse (its message names the piece).
  static Filter parse(std::string_view text);

  // Adds a directive. One with the same target and selector as an earlier
  // directive takes that directive's place.
  void add(Directive directive);

  // Events carry no span: the most specific directive without a selector
  // that applies (a longer target before a shorter one, any target before
  // none) decides. Span directives only match inside spans, so they never
  // decide here. No applicable directive: not taken.
  bool enabled(Level level, std::string_view target) const noexcept;

  // The most verbose level any event can pass with.
  Level max_level() const noexcept { return max_level_; }

  const std::vector<Directive>& directives() const noexcept { return directives_; }
  bool empty() const noexcept { return directives_.empty(); }

 private:
  std::vector<Directive> directives_;
  Level max_level_ = Level::Off;
};

// Whether an event at `level` passes a directive with limit `limit`.
constexpr bool passes(Level level, Level limit) noexcept { return level != Level::Off && level <= limit; }

}  // namespace tunelink::log
