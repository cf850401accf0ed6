// Text helpers of the logging facility: UTF-8 checks and the escaping of
// quoted field values.
#pragma once

#include <string>
#include <string_view>

namespace tunelink::log {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart, as the Unicode standard recommends:
//
//   utf8_lossy("a\xff" "b") == "a\uFFFDb"
std::string utf8_lossy(std::string_view text);

// Appends `text` unchanged when it is well-formed UTF-8, else as
// utf8_lossy gives it: log lines are always UTF-8.
void append_text(std::string& out, std::string_view text);

// Appends `value` in double quotes; quotes, backslashes and control
// characters, the C1 controls U+0080 to U+009F included, are escaped with a
// backslash (\", \\, \n, \r, \t, \0, and \u{1b} or \u{85} for the
// others). Ill-formed UTF-8 is repaired as utf8_lossy does.
void append_quoted(std::string& out, std::string_view value);

}  // namespace tunelink::log
