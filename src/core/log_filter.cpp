/*
 * Turns filter text into directives and decides, for each event, whether a filter takes it.
 * Filter::parse splits the text on commas and passes each non-empty piece to parse_directive. That
 * function reads an optional bracketed selector, a target, a second optional selector and an
 * optional "=level". A piece that fails is rethrown with its own text as context. Filter::add
 * keeps one directive per target and selector pair and recomputes max_level_ from the directives
 * without a selector, which are also the only ones enabled consults.
 */
#include "core/log_filter.h"

#include "core/errors.h"

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace tunelink::log {
namespace {

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> names{{
      {"off", Level::Off},
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  // A single digit maps straight onto the enum's values 0 (Off) to 5 (Trace), so "3" gives Info.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
  for (const auto& [name, level] : names) {
    if (boost::beast::iequals(text, name)) return level;
  }
  return std::nullopt;
}

// Letters (non-ASCII bytes count as letters), digits, '_', ':' and '-'.
bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || u >= 0x80;
}

// Reads "[name{fields}]" at `pos`; returns the text between the brackets.
std::string read_selector(std::string_view text, std::size_t& pos) {
  // pos is on '[' when this is called; inside braces a ']' does not end the selector, so
  // "[a{x]y}]" yields "a{x]y}".
  const std::size_t start = ++pos;  // past '['
  while (pos < text.size() && text[pos] != ']' && text[pos] != '{') ++pos;
  if (pos < text.size() && text[pos] == '{') {
    while (pos < text.size() && text[pos] != '}') ++pos;
    if (pos == text.size()) throw Error("unclosed '{' in span selector");
    ++pos;
  }
  if (pos == text.size() || text[pos] != ']') throw Error("unclosed '[' in span selector");
  std::string selector(text.substr(start, pos - start));
  ++pos;  // past ']'
  return selector;
}

}  // namespace

Directive parse_directive(std::string_view text) {
  // Tried first: every level name is made of target characters, so "info" would otherwise become a
  // target with the default Trace limit.
  if (const auto level = parse_level(text)) return Directive{std::nullopt, std::nullopt, *level};

  Directive directive;
  std::size_t pos = 0;
  // Runs before and after the target, so a selector may stand on either side of it, but never on
  // both.
  const auto take_selector = [&] {
    if (pos < text.size() && text[pos] == '[') {
      if (directive.span) throw Error("only one span selector is allowed");
      directive.span = read_selector(text, pos);
    }
  };
  take_selector();
  const std::size_t target_start = pos;
  while (pos < text.size() && is_target_char(text[pos])) ++pos;
  if (pos > target_start) directive.target = std::string(text.substr(target_start, pos - target_start));
  take_selector();

  if (pos < text.size() && text[pos] == '=') {
    ++pos;
    const std::string_view level_text = text.substr(pos);
    if (level_text.find(' ') != std::string_view::npos) {
      throw Error("a blank is not allowed outside square brackets");
    }
    // "target=" with nothing after it leaves limit at its default Trace, so every level passes.
    if (!level_text.empty()) {
      const auto level = parse_level(level_text);
      if (!level) throw Error(fmt::format("unknown level \"{}\"", level_text));
      directive.limit = *level;
    }
    pos = text.size();
  }
  // A character here ended the target scan without being '[' or '='.
  if (pos < text.size()) {
    if (text[pos] == ' ') throw Error("a blank is not allowed outside square brackets");
    throw Error(fmt::format("unexpected character '{}'", text[pos]));
  }
  if (!directive.target && !directive.span) throw Error("no target, span selector or level");
  return directive;
}

Filter Filter::at_most(Level limit) {
  Filter filter;
  filter.add(Directive{std::nullopt, std::nullopt, limit});
  return filter;
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // Using <= visits the empty piece after a trailing comma; "warn," gives "warn" and then "",
  // which is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      try {
        filter.add(parse_directive(piece));
      } catch (const Error&) {
        rethrow_with_context(fmt::format("Invalid directive \"{}\"", piece));
      }
    }
    start = end + 1;
  }
  return filter;
}

void Filter::add(Directive directive) {
  const auto same = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
    return d.target == directive.target && d.span == directive.span;
  });
  if (same != directives_.end()) {
    *same = std::move(directive);
  } else {
    directives_.push_back(std::move(directive));
  }
  // Recomputed from scratch because a replaced directive may have lowered the maximum.
  max_level_ = Level::Off;
  for (const auto& d : directives_) {
    if (!d.span && d.limit > max_level_) max_level_ = d.limit;
  }
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.span) continue;
    if (d.target && !target.starts_with(*d.target)) continue;
    // Each target scores one more than its length, so any target beats none. For
    // "tunelink::server::radio", "tunelink" scores 9 and "tunelink::server" scores 17, so the
    // latter decides; on equal scores the earlier directive stays.
    const std::size_t length = d.target ? d.target->size() + 1 : 0;
    const std::size_t best_length = best == nullptr ? 0 : (best->target ? best->target->size() + 1 : 0);
    if (best == nullptr || length > best_length) best = &d;
  }
  return best != nullptr && passes(level, best->limit);
}

}  // namespace tunelink::log
