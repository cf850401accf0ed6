/*
 * Validates and repairs UTF-8 and escapes quoted values for log lines. sequence_length decodes one
 * sequence at a time and holds all the encoding rules. is_valid_utf8 stops at the first failure,
 * while utf8_lossy steps past each ill-formed subpart by the length it reports. append_text and
 * append_quoted check validity first and build a repaired copy only when that check fails.
 */
#include "core/log_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace tunelink::log {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 with `bad` set
// to the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& bad) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // Leads 0xC0 and 0xC1 fall to the else branch, since they could only start overlong two-byte
  // forms; 0xF5 and above are refused there too.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const std::size_t at = pos + i;
    // Only the first continuation byte has a narrowed range.
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    // A truncated sequence fails here as well: for bytes E2 82 at the end of text, the second byte
    // passes and the third is past the end, so bad is 2 and one replacement covers both bytes.
    if (at >= text.size() || byte(at) < min || byte(at) > max) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(text, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(text, pos, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing by bad gives one U+FFFD per maximal ill-formed subpart; bad is at least 1, so
      // the loop always moves forward.
      pos += bad;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    out += text;
  } else {
    out += utf8_lossy(text);
  }
}

void append_quoted(std::string& out, std::string_view value) {
  std::string repaired;
  if (!is_valid_utf8(value)) {
    repaired = utf8_lossy(value);
    // repaired is declared outside the if so that value still views live storage during the loop
    // below.
    value = repaired;
  }
  out += '"';
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // U+0080 to U+009F, the C1 controls: 0xC2 and a second byte below 0xA0.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < value.size() &&
        static_cast<unsigned char>(value[i + 1]) < 0xA0) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(value[i + 1]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace tunelink::log
