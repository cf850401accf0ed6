// libFuzzer target for the page's message reader.
//
// Beyond "no crash" it checks what an accepted text promises: the text was
// UTF-8 without a NUL, every decoded string is UTF-8 without surrogates, the
// frequency is a number, and the message survives being written out again in
// both forms (object and array) and being read back. White space around an
// accepted text keeps it accepted as the same message; anything else after it
// makes it rejected.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/messages.h"

namespace {

using namespace tunelink;

[[noreturn]] void broken(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s\ninput (%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s, bool allow_nul) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == 0 && !allow_nul) return false;
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += n + 1;
  }
  return true;
}

// A JSON string, written independently of the program's own writer: every
// control character, NUL included, as \u00xx.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A number text that reads back as exactly this float.
std::string float_text(float f) {
  if (std::isinf(f)) return f > 0 ? "1e39" : "-1e39";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc{}) std::abort();
  return std::string(buf, end);
}

struct Forms {
  std::string object;
  std::string array;
};

Forms write_out(const ClientMessage& message) {
  if (auto* m = std::get_if<SetRig>(&message)) {
    const std::string rig = std::to_string(m->rig);
    return {R"({"type":"SetRig","rig":)" + rig + "}", R"(["SetRig",)" + rig + "]"};
  }
  if (auto* m = std::get_if<SetModeAndFreq>(&message)) {
    const std::string mode = quoted(m->mode), freq = float_text(m->freq);
    return {R"({"freq":)" + freq + R"(,"type":"SetModeAndFreq","mode":)" + mode + "}",
            R"(["SetModeAndFreq",)" + mode + "," + freq + "]"};
  }
  const auto& m = std::get<HighlightSpot>(message);
  const std::string dx = quoted(m.dx_callsign), de = quoted(m.de_callsign), freq = std::to_string(m.freq),
                    mode = quoted(m.mode), port = std::to_string(m.udp_port);
  return {R"({"udp_port":)" + port + R"(,"mode":)" + mode + R"(,"freq":)" + freq + R"(,"de_callsign":)" + de +
              R"(,"dx_callsign":)" + dx + R"(,"type":"HighlightSpot"})",
          R"(["HighlightSpot",)" + dx + "," + de + "," + freq + "," + mode + "," + port + "]"};
}

bool same(const ClientMessage& a, const ClientMessage& b) {
  // -0 and 0 compare equal as floats; the sign must survive too.
  if (auto* fa = std::get_if<SetModeAndFreq>(&a)) {
    auto* fb = std::get_if<SetModeAndFreq>(&b);
    if (!fb || std::signbit(fa->freq) != std::signbit(fb->freq)) return false;
  }
  return a == b;
}

void check_strings(const ClientMessage& message, std::string_view text) {
  auto check = [&](const std::string& s) {
    if (!is_utf8(s, true)) broken("decoded string is not UTF-8 or holds a surrogate", text);
  };
  if (auto* m = std::get_if<SetModeAndFreq>(&message)) {
    check(m->mode);
    if (std::isnan(m->freq)) broken("freq is NaN", text);
  } else if (auto* h = std::get_if<HighlightSpot>(&message)) {
    check(h->dx_callsign);
    check(h->de_callsign);
    check(h->mode);
  }
}

void expect_same(const ClientMessage& message, const std::string& text, const char* what) {
  const ParsedClientMessage again = parse_client_message(text);
  if (!again || !same(*again.message, message)) broken(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ParsedClientMessage parsed = parse_client_message(text);
  if (parsed.message.has_value() == !parsed.error.empty()) broken("message and error disagree", text);
  if (!parsed) return 0;

  const ClientMessage& message = *parsed.message;
  if (!is_utf8(text, false)) broken("accepted text is not UTF-8 without NUL", text);
  check_strings(message, text);

  const Forms forms = write_out(message);
  expect_same(message, forms.object, "object form does not read back");
  expect_same(message, forms.array, "array form does not read back");
  expect_same(message, " \t\r\n" + text + "\n\r\t ", "white space around changed the message");
  for (const char* tail : {"x", "0", ",", "}", "]", "\"\""}) {
    if (parse_client_message(text + tail)) broken("accepted with trailing characters", text + tail);
  }
  return 0;
}
