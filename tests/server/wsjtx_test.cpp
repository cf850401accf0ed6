/*
 * Checks the WSJT-X side of spot forwarding byte for byte: how browser mode texts map to SpotMode,
 * which numeric value and WSJT-X text each mode carries, and the exact datagram build_wsjtx_status
 * produces. The golden cases are compared as spaced upper-case hex strings made by hex(), so a
 * failure shows the differing bytes. Datagram length follows one rule in every case here: 100
 * fixed bytes, plus the WSJT-X mode text twice, plus the DX and DE call lengths in bytes.
 */
#include "server/wsjtx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tunelink {
namespace {

// Formats each byte as two upper-case hex digits, with single blanks between bytes and none at
// either end; {0x0A, 0xFF} gives "0A FF" and an empty vector gives "". Matching the golden strings
// depends on this exact spacing.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    // Room for a leading blank, two digits and the terminating null.
    char pair[4];
    std::snprintf(pair, sizeof pair, "%s%02X", out.empty() ? "" : " ", b);
    out += pair;
  }
  return out;
}

// Parsing is exact and case-sensitive: lower case, a trailing blank, the empty text and unknown
// modes all give nullopt, and each accepted text round-trips through spot_mode_name.
TEST(SpotMode, BrowserTextsMatchExactly) {
  struct Case {
    std::string_view text;
    std::optional<SpotMode> mode;
  };
  const Case cases[] = {
      {"FT8", SpotMode::FT8},   {"FT4", SpotMode::FT4}, {"CW", SpotMode::CW},   {"SSB", SpotMode::SSB},
      {"DIGI", SpotMode::DIGI}, {"ft8", std::nullopt},  {"RTTY", std::nullopt}, {"DIGI ", std::nullopt},
      {"", std::nullopt},       {"JT65", std::nullopt},
  };
  for (const Case& c : cases) {
    // Labels a failure with the case text, since every case shares the same assertion lines.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(spot_mode_from_text(c.text), c.mode);
    if (c.mode) {
      EXPECT_EQ(spot_mode_name(*c.mode), c.text);
    }
  }
}

// The byte column pins the enum's numeric values at 0 to 4; the WSJT-X text equals the browser
// text for every mode except DIGI.
TEST(SpotMode, BytesAndWsjtxTexts) {
  struct Case {
    SpotMode mode;
    int byte;
    std::string_view wsjtx;
  };
  const Case cases[] = {
      {SpotMode::FT8, 0, "FT8"}, {SpotMode::FT4, 1, "FT4"},   {SpotMode::CW, 2, "CW"},
      {SpotMode::SSB, 3, "SSB"}, {SpotMode::DIGI, 4, "RTTY"},  // DIGI goes to WSJT-X as RTTY
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wsjtx);
    EXPECT_EQ(static_cast<int>(c.mode), c.byte);
    EXPECT_EQ(spot_mode_wsjtx_text(c.mode), c.wsjtx);
  }
}

// Every datagram ends with the watchdog, the null sub-mode, fast mode, the
// special operation mode, tolerance, T/R period, "Default" and the null Tx
// message.
constexpr std::string_view tail =
    "00 FF FF FF FF 00 00 FF FF FF FF FF FF FF FF 00 00 00 07 44 65 66 61 75 6C 74 FF FF FF FF";

// Each case fixes the whole datagram, and the size is checked first so a length mismatch is
// reported plainly. Worked size for the FT8 example: 100 + 2 × 3 ("FT8") + 5 ("K1ABC") + 6
// ("DL1XYZ") = 117. The DIGI case uses the four-letter WSJT-X text, giving 100 + 8 + 5 + 6 = 119.
// The non-ASCII call counts its seven UTF-8 bytes rather than its five characters.
TEST(WsjtxStatus, GoldenDatagrams) {
  struct Case {
    const char* name;
    std::string_view dx;
    std::string_view de;
    std::uint64_t freq;
    SpotMode mode;
    std::size_t size;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"FT8 example", "K1ABC", "DL1XYZ", 14074000, SpotMode::FT8, 117,
       "AD BC CB DA 00 00 00 02 00 00 00 01 00 00 00 06 57 53 4A 54 2D 58 00 00 00 00 00 D6 C0 90 00 00 00 "
       "03 "
       "46 54 38 00 00 00 05 4B 31 41 42 43 00 00 00 01 30 00 00 00 03 46 54 38 00 00 00 00 00 00 00 00 00 "
       "00 "
       "00 00 00 00 06 44 4C 31 58 59 5A 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF FF "
       "FF "
       "00 00 00 07 44 65 66 61 75 6C 74 FF FF FF FF"},
      {"FT4", "K1ABC", "DL1XYZ", 14080000, SpotMode::FT4, 117,
       "AD BC CB DA 00 00 00 02 00 00 00 01 00 00 00 06 57 53 4A 54 2D 58 00 00 00 00 00 D6 D8 00 00 00 00 "
       "03 "
       "46 54 34 00 00 00 05 4B 31 41 42 43 00 00 00 01 30 00 00 00 03 46 54 34 00 00 00 00 00 00 00 00 00 "
       "00 "
       "00 00 00 00 06 44 4C 31 58 59 5A 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF FF "
       "FF "
       "00 00 00 07 44 65 66 61 75 6C 74 FF FF FF FF"},
      {"CW", "K1ABC", "DL1XYZ", 14025000, SpotMode::CW, 115,
       "AD BC CB DA 00 00 00 02 00 00 00 01 00 00 00 06 57 53 4A 54 2D 58 00 00 00 00 00 D6 01 28 00 00 00 "
       "02 "
       "43 57 00 00 00 05 4B 31 41 42 43 00 00 00 01 30 00 00 00 02 43 57 00 00 00 00 00 00 00 00 00 00 00 "
       "00 "
       "00 00 06 44 4C 31 58 59 5A 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF FF FF 00 "
       "00 "
       "00 07 44 65 66 61 75 6C 74 FF FF FF FF"},
      {"SSB", "K1ABC", "DL1XYZ", 14250000, SpotMode::SSB, 117,
       "AD BC CB DA 00 00 00 02 00 00 00 01 00 00 00 06 57 53 4A 54 2D 58 00 00 00 00 00 D9 70 10 00 00 00 "
       "03 "
       "53 53 42 00 00 00 05 4B 31 41 42 43 00 00 00 01 30 00 00 00 03 53 53 42 00 00 00 00 00 00 00 00 00 "
       "00 "
       "00 00 00 00 06 44 4C 31 58 59 5A 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF FF "
       "FF "
       "00 00 00 07 44 65 66 61 75 6C 74 FF FF FF FF"},
      {"DIGI as RTTY", "K1ABC", "DL1XYZ", 14080000, SpotMode::DIGI, 119,
       "AD BC CB DA 00 00 00 02 00 00 00 01 00 00 00 06 57 53 4A 54 2D 58 00 00 00 00 00 D6 D8 00 00 00 00 "
       "04 "
       "52 54 54 59 00 00 00 05 4B 31 41 42 43 00 00 00 01 30 00 00 00 04 52 54 54 59 00 00 00 00 00 00 00 "
       "00 "
       "00 00 00 00 00 00 06 44 4C 31 58 59 5A 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF "
       "FF "
       "FF FF 00 00 00 07 44 65 66 61 75 6C 74 FF FF FF FF"},
      {"empty DX call is empty, not null", "", "DL1XYZ", 7074000, SpotMode::FT8, 112,
       "AD BC CB DA 00 00 00 02 00 00 00 01 00 00 00 06 57 53 4A 54 2D 58 00 00 00 00 00 6B F0 D0 00 00 00 "
       "03 "
       "46 54 38 00 00 00 00 00 00 00 01 30 00 00 00 03 46 54 38 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "06 "
       "44 4C 31 58 59 5A 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF FF FF 00 00 00 07 "
       "44 "
       "65 66 61 75 6C 74 FF FF FF FF"},
      {"non-ASCII DX call counts UTF-8 bytes", "JA1\xC3\x84\xC3\x96", "DL1XYZ", 7074000, SpotMode::FT8, 119,
       "AD BC CB DA 00 00 00 02 00 00 00 01 00 00 00 06 57 53 4A 54 2D 58 00 00 00 00 00 6B F0 D0 00 00 00 "
       "03 "
       "46 54 38 00 00 00 07 4A 41 31 C3 84 C3 96 00 00 00 01 30 00 00 00 03 46 54 38 00 00 00 00 00 00 00 "
       "00 "
       "00 00 00 00 00 00 06 44 4C 31 58 59 5A 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF "
       "FF "
       "FF FF 00 00 00 07 44 65 66 61 75 6C 74 FF FF FF FF"},
      {"frequency above 2^32, empty DE call", "K1ABC", "", 5000000000, SpotMode::CW, 109,
       "AD BC CB DA 00 00 00 02 00 00 00 01 00 00 00 06 57 53 4A 54 2D 58 00 00 00 01 2A 05 F2 00 00 00 00 "
       "02 "
       "43 57 00 00 00 05 4B 31 41 42 43 00 00 00 01 30 00 00 00 02 43 57 00 00 00 00 00 00 00 00 00 00 00 "
       "00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 FF FF FF FF FF FF FF FF 00 00 00 07 44 65 66 "
       "61 "
       "75 6C 74 FF FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto datagram = build_wsjtx_status(c.dx, c.de, c.freq, c.mode);
    EXPECT_EQ(datagram.size(), c.size);
    EXPECT_EQ(hex(datagram), c.bytes);
    // Repeats the check on just the fixed suffix, so a difference there is reported apart from the
    // variable part.
    EXPECT_TRUE(std::string_view(hex(datagram)).ends_with(tail));
  }
}

// The calls go in as they come: no trimming, case change or length limit,
// and the whole 64-bit frequency is kept.
TEST(WsjtxStatus, CallsAndFrequencyUnchanged) {
  // A 1000-byte call needs more than the lowest byte of its four-byte length field.
  const std::string long_call(1000, 'k');
  const auto datagram = build_wsjtx_status(" k1abc/p ", long_call, 0xFFFFFFFFFFFFFFFF, SpotMode::SSB);
  // With "SSB" (3 bytes), the 9-byte DX call and the 1000-byte DE call, the rule gives 100 + 6 + 9
  // + 1000 = 1115 bytes. ASSERT stops the test here so the offset checks below never read past a
  // short vector.
  ASSERT_EQ(datagram.size(), 100 + 2 * 3 + 9 + long_call.size());
  // Bytes 22 to 29 hold the 64-bit frequency; the all-ones value shows no bit is dropped or
  // clamped.
  EXPECT_EQ(hex({datagram.begin() + 22, datagram.begin() + 30}), "FF FF FF FF FF FF FF FF");
  // The DX call sits at byte 41 with its blanks, slash and lower case kept.
  EXPECT_EQ(std::string(datagram.begin() + 41, datagram.begin() + 50), " k1abc/p ");
  const std::size_t de = 58 + 2 * 3 + 9;  // offset of de_call for m = 3, d = 9
  // The four-byte big-endian length before the DE call; 0x03E8 is 1000.
  EXPECT_EQ(hex({datagram.begin() + de, datagram.begin() + de + 4}), "00 00 03 E8");
  EXPECT_EQ(std::string(datagram.begin() + de + 4, datagram.begin() + de + 4 + 1000), long_call);
}

}  // namespace
}  // namespace tunelink
