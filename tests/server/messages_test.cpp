#include "server/messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace tunelink {

// Readable failure output for the message variants.
void PrintTo(const SetRig& m, std::ostream* os) { *os << "SetRig{" << int{m.rig} << "}"; }
void PrintTo(const SetModeAndFreq& m, std::ostream* os) {
  *os << fmt::format("SetModeAndFreq{{{:?}, {}}}", m.mode, m.freq);
}
void PrintTo(const HighlightSpot& m, std::ostream* os) {
  *os << fmt::format("HighlightSpot{{{:?}, {:?}, {}, {:?}, {}}}", m.dx_callsign, m.de_callsign, m.freq,
                     m.mode, m.udp_port);
}

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// k arrays, one inside the other, around a plain value.
std::string nested(int k, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (int i = 0; i < k; ++i) out += open;
  out += "1";
  for (int i = 0; i < k; ++i) out += close;
  return out;
}

// SetRig 2 with one ignored member "x" whose value is given; the message's
// object is level 1, so the value's outermost container is level 2.
std::string set_rig_with(std::string_view x) {
  return R"({"type":"SetRig","rig":2,"x":)" + std::string(x) + "}";
}

// With a NUL byte in it, which a string literal cannot carry.
std::string with_nul(std::string_view before, std::string_view after) {
  std::string out(before);
  out.push_back('\0');
  out.append(after);
  return out;
}

// Long enough, with an escape in it, that the parser hands it over in
// pieces: as written in JSON and as decoded.
const std::string long_json = std::string(5000, 'a') + "\\n" + std::string(5000, 'b');
const std::string long_decoded = std::string(5000, 'a') + "\n" + std::string(5000, 'b');

struct Accepted {
  std::string text;
  ClientMessage expected;
};

TEST(ParseClientMessage, AcceptsValidTexts) {
  const HighlightSpot spot{"K1ABC", "DL1XYZ", 14074000, "FT8", 2237};
  const Accepted cases[] = {
      // Both forms; members in any order, the tag anywhere.
      {R"({"rig":2,"type":"SetRig"})", SetRig{2}},
      {R"({"type":"SetRig","rig":2})", SetRig{2}},
      {R"(["SetRig",2])", SetRig{2}},
      {R"({"freq":7074,"type":"SetModeAndFreq","mode":"SSB"})", SetModeAndFreq{"SSB", 7074}},
      {R"(["SetModeAndFreq","SSB",7074])", SetModeAndFreq{"SSB", 7074}},
      {R"({"udp_port":2237,"mode":"FT8","freq":14074000,"de_callsign":"DL1XYZ","type":"HighlightSpot",)"
       R"("dx_callsign":"K1ABC"})",
       spot},
      {R"(["HighlightSpot","K1ABC","DL1XYZ",14074000,"FT8",2237])", spot},
      // Ignored members, also repeated, and fields of other variants.
      {set_rig_with(R"([1,{"a":null}])"), SetRig{2}},
      {R"({"type":"SetRig","extra":[1,{"a":null}],"rig":2,"extra":[1,{"a":null}]})", SetRig{2}},
      {R"({"type":"SetRig","rig":2,"mode":"CW"})", SetRig{2}},
      {R"({"type":"SetRig","rig":2,"mode":1,"mode":null,"freq":"x","freq":[],"udp_port":-0})", SetRig{2}},
      {R"({"type":"SetModeAndFreq","mode":"CW","freq":1,"rig":"2","rig":2.5,"dx_callsign":{}})",
       SetModeAndFreq{"CW", 1}},
      {R"({"type":"SetRig","rig":2,"x":1e308,"y":-1e-400,"z":123456789012345678901234567890})", SetRig{2}},
      // Integer ranges.
      {R"(["SetRig",0])", SetRig{0}},
      {R"(["SetRig",255])", SetRig{255}},
      {R"(["HighlightSpot","","",18446744073709551615,"",65535])",
       HighlightSpot{"", "", 18446744073709551615u, "", 65535}},
      {R"(["HighlightSpot","a","b",0,"JT65",0])", HighlightSpot{"a", "b", 0, "JT65", 0}},
      // freq of SetModeAndFreq: any number, to the nearest float.
      {R"(["SetModeAndFreq","FT8",7074.5])", SetModeAndFreq{"FT8", 7074.5f}},
      {R"(["SetModeAndFreq","FT8",7.0745e3])", SetModeAndFreq{"FT8", 7074.5f}},
      {R"(["SetModeAndFreq","FT8",0.1])", SetModeAndFreq{"FT8", 0.1f}},
      {R"(["SetModeAndFreq","FT8",-5])", SetModeAndFreq{"FT8", -5}},
      {R"(["SetModeAndFreq","FT8",5000000])", SetModeAndFreq{"FT8", 5000000}},
      {R"(["SetModeAndFreq","FT8",16777217])", SetModeAndFreq{"FT8", 16777216}},
      // Just above half-way between 1 and the next float: a detour through
      // double would round to the half-way point and then down to 1.
      {R"(["SetModeAndFreq","FT8",1.0000000596046447753906251])",
       SetModeAndFreq{"FT8", std::nextafter(1.0f, 2.0f)}},
      {R"(["SetModeAndFreq","FT8",1e300])", SetModeAndFreq{"FT8", inf}},
      {R"(["SetModeAndFreq","FT8",-1E39])", SetModeAndFreq{"FT8", -inf}},
      {R"(["SetModeAndFreq","FT8",1e-300])", SetModeAndFreq{"FT8", 0}},
      // At the float's edges: just below the rounding point to infinity
      // stays the largest float, and a subnormal is kept, not flushed.
      {R"(["SetModeAndFreq","FT8",3.40282356e38])", SetModeAndFreq{"FT8", std::numeric_limits<float>::max()}},
      {R"(["SetModeAndFreq","FT8",3.4028236e38])", SetModeAndFreq{"FT8", inf}},
      {R"(["SetModeAndFreq","FT8",1e-45])", SetModeAndFreq{"FT8", std::numeric_limits<float>::denorm_min()}},
      {R"(["SetModeAndFreq","FT8",7e-46])", SetModeAndFreq{"FT8", 0}},
      // The largest double, and a number that still rounds to it.
      {R"(["SetModeAndFreq","FT8",1.7976931348623157e308])", SetModeAndFreq{"FT8", inf}},
      {set_rig_with("-1.797693134862315807e308"), SetRig{2}},
      {R"(["SetModeAndFreq","FT8",-0])", SetModeAndFreq{"FT8", 0}},
      // In range, though the JSON library alone calls them too big.
      {R"(["SetModeAndFreq","FT8",0e400])", SetModeAndFreq{"FT8", 0}},
      {"[\"SetModeAndFreq\",\"FT8\",7" + std::string(320, '0') + "e-317]", SetModeAndFreq{"FT8", 7000}},
      {set_rig_with("-0.0E999"), SetRig{2}},
      {set_rig_with("1" + std::string(400, '0') + ".5e-300"), SetRig{2}},
      {R"({"type":"SetModeAndFreq","mode":"0e400 \"1e999","freq":0e400})",
       SetModeAndFreq{"0e400 \"1e999", 0}},
      // Strings and keys are compared after unescaping.
      {R"({"typ\u0065":"Set\u0052ig","r\u0069g":2})", SetRig{2}},
      {R"(["SetModeAndFreq","\"\\\/\b\f\n\r\t\u00e9\u0000",1])",
       SetModeAndFreq{std::string("\"\\/\b\f\n\r\t\xC3\xA9\0", 11), 1}},
      {R"(["SetModeAndFreq","\uD83D\uDE00 \u00C4 )"
       "\xE2\x82\xAC\",1]",
       SetModeAndFreq{"\xF0\x9F\x98\x80 \xC3\x84 \xE2\x82\xAC", 1}},
      // Strings and keys that arrive in pieces are put together, and the
      // pieces end with them.
      {"[\"SetModeAndFreq\",\"" + long_json + "\",1]", SetModeAndFreq{long_decoded, 1}},
      {"{\"type\":\"SetRig\",\"" + long_json + "\":1,\"rig\":2}", SetRig{2}},
      // Exponents of any length; these values are zero.
      {R"(["SetModeAndFreq","FT8",-1e-2147483647])", SetModeAndFreq{"FT8", 0}},
      {R"(["SetModeAndFreq","CW",0e2147483648])", SetModeAndFreq{"CW", 0}},
      {R"(["SetModeAndFreq","CW",1e-99999999999999999999])", SetModeAndFreq{"CW", 0}},
      {R"({"type":"SetModeAndFreq","e":"1e99999999999","mode":"1E-99999999999","freq":2E-0000000000001})",
       SetModeAndFreq{"1E-99999999999", 0.2f}},
      {set_rig_with("1e-2147483648"), SetRig{2}},
      // White space around the value only.
      {" \t\r\n{\"type\":\"SetRig\",\"rig\":2} \n", SetRig{2}},
      {"[ \"SetRig\" ,\n\t2 ]", SetRig{2}},
      // Nesting: a container at level 127 with a plain value in it.
      {set_rig_with(nested(126)), SetRig{2}},
      {set_rig_with(nested(126, "{\"a\":", "}")), SetRig{2}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text.size() < 300 ? c.text : c.text.substr(0, 300));
    const ParsedClientMessage parsed = parse_client_message(c.text);
    ASSERT_TRUE(parsed) << parsed.error;
    EXPECT_EQ(*parsed.message, c.expected);
    EXPECT_TRUE(parsed.error.empty());
  }
}

TEST(ParseClientMessage, KeepsTheSignOfMinusZeroFreq) {
  const auto parsed = parse_client_message(R"(["SetModeAndFreq","CW",-0.0])");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::signbit(std::get<SetModeAndFreq>(*parsed.message).freq));
}

TEST(ParseClientMessage, RejectsInvalidTexts) {
  const std::string rejected[] = {
      // Not one strict JSON value.
      "",
      " \r\n\t",
      R"({"type":"SetRig","rig":2} x)",
      R"({"type":"SetRig","rig":2}{})",
      R"({"type":"SetRig","rig":2})"
      "\f",
      "\xEF\xBB\xBF{\"type\":\"SetRig\",\"rig\":2}",
      R"({"type":"SetRig","rig":2,})",
      R"(["SetRig",2,])",
      R"({"type":"SetRig","rig":2/**/})",
      R"({"type":"SetRig","rig":2} // c)",
      R"({'type':'SetRig','rig':2})",
      R"({"type":"SetRig","rig":02})",
      R"({type:"SetRig","rig":2})",
      set_rig_with("NaN"),
      set_rig_with("Infinity"),
      set_rig_with("-Infinity"),
      set_rig_with("+1"),
      set_rig_with(".5"),
      set_rig_with("1."),
      set_rig_with("0x10"),
      set_rig_with("\"a\tb\""),  // raw control character
      set_rig_with("\"\\x41\""),
      // Lone surrogate escapes, in a field, an ignored member or a key.
      R"(["SetModeAndFreq","\uDC00",1])",
      set_rig_with(R"("\uDFFF")"),
      set_rig_with(R"("\uD800")"),
      set_rig_with(R"("\uD800\u0041")"),
      set_rig_with(R"("\uDC00\uD800")"),
      R"({"type":"SetRig","rig":2,"\uDC00":1})",
      R"({"type":"SetRig","rig":2,"x":{"\udc00":1}})",
      // Bytes that are not UTF-8.
      "[\"SetModeAndFreq\",\"\xC3\x28\",1]",
      "[\"SetModeAndFreq\",\"\xC0\xAF\",1]",
      "[\"SetModeAndFreq\",\"\xED\xA0\x80\",1]",
      "[\"SetModeAndFreq\",\"\xFF\",1]",
      // NUL bytes: after the value, before garbage, inside a string.
      with_nul(R"({"type":"SetRig","rig":2})", ""),
      with_nul(R"({"type":"SetRig","rig":2})", "garbage"),
      with_nul(R"(["SetModeAndFreq","C)", R"(W",1])"),
      with_nul("", R"({"type":"SetRig","rig":2})"),
      // Numbers beyond a double, wherever they stand.
      set_rig_with("1e400"),
      set_rig_with("-1e400"),
      set_rig_with("9e308"),
      set_rig_with("1.7976931348623159e308"),  // rounds past the largest double
      set_rig_with("[1.8e308]"),
      set_rig_with("1" + std::string(400, '0')),
      R"(["SetModeAndFreq","CW",1e400])",
      R"({"type":"SetModeAndFreq","mode":"CW","freq":0e400,"x":1e400})",
      R"(["SetRig",0e400])",
      set_rig_with("1" + std::string(400, '0') + "e-50"),
      // Long exponents beyond range.
      R"(["SetModeAndFreq","CW",1e2147483648])",
      R"(["SetModeAndFreq","CW",1e+99999999999999999999])",
      set_rig_with("1e2147483648"),
      // Not an object or array.
      "2",
      R"("SetRig")",
      "null",
      // The tag.
      R"({"rig":2})",
      R"({"type":"SetRig","rig":2,"type":"SetRig"})",
      R"({"type":"SetRig","type":"SetModeAndFreq","rig":2,"mode":"CW","freq":1})",
      R"({"type":"setrig","rig":2})",
      R"({"type":"SetRig ","rig":2})",
      R"({"Type":"SetRig","rig":2})",
      R"({"type":1,"rig":2})",
      R"({"type":null,"rig":2})",
      R"({"type":["SetRig"],"rig":2})",
      R"({"type":{},"rig":2})",
      R"({"x":{"type":"SetRig"},"rig":2})",
      // Fields missing or given twice.
      R"({"type":"SetRig"})",
      R"({"type":"SetRig","rig":2,"rig":2})",
      R"({"type":"SetModeAndFreq","mode":"CW"})",
      R"({"type":"SetModeAndFreq","mode":"CW","freq":1,"freq":2})",
      R"({"type":"HighlightSpot","dx_callsign":"K1ABC","de_callsign":"DL1XYZ","freq":1,"mode":"FT8"})",
      R"({"type":"HighlightSpot","dx_callsign":"K1ABC","de_callsign":"DL1XYZ","freq":1,"mode":"FT8",)"
      R"("udp_port":1,"de_callsign":"X"})",
      // Integer fields.
      R"(["SetRig",256])",
      R"(["SetRig",-1])",
      R"(["SetRig",2.0])",
      R"(["SetRig",-0])",
      R"(["SetRig",2e0])",
      R"(["SetRig","2"])",
      R"(["SetRig",null])",
      R"(["SetRig",true])",
      R"(["SetRig",[2]])",
      R"(["SetRig",{"rig":2}])",
      R"({"type":"SetRig","rig":-0})",
      R"(["HighlightSpot","a","b",14074000.0,"FT8",2237])",
      R"(["HighlightSpot","a","b",18446744073709551616,"FT8",2237])",
      R"(["HighlightSpot","a","b",-1,"FT8",2237])",
      R"(["HighlightSpot","a","b",1,"FT8",70000])",
      R"(["HighlightSpot","a","b",1,"FT8",65536])",
      R"(["HighlightSpot","a","b",1,"FT8",-0])",
      // String and number fields of the wrong kind.
      R"(["SetModeAndFreq","CW","7074"])",
      R"(["SetModeAndFreq","CW",null])",
      R"(["SetModeAndFreq",1,7074])",
      R"(["SetModeAndFreq",["CW"],7074])",
      R"(["HighlightSpot",null,"b",1,"FT8",2237])",
      R"(["HighlightSpot","a",false,1,"FT8",2237])",
      R"({"type":"SetModeAndFreq","mode":{},"freq":1})",
      // Array form.
      "[]",
      R"(["SetRig"])",
      R"(["SetRig",1,2])",
      R"(["setrig",2])",
      R"([2,"SetRig"])",
      R"([["SetRig"],2])",
      R"(["SetModeAndFreq",7074,"CW"])",
      R"(["HighlightSpot","a","b",1,"FT8"])",
      R"(["HighlightSpot","a","b",1,"FT8",2237,0])",
      // Nesting: a container at level 128.
      set_rig_with(nested(127)),
      set_rig_with(nested(127, "{\"a\":", "}")),
      std::string(100000, '['),
      set_rig_with(std::string(100000, '[')),
  };
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text.size() < 300 ? text : text.substr(0, 300));
    const ParsedClientMessage parsed = parse_client_message(text);
    EXPECT_FALSE(parsed);
    EXPECT_FALSE(parsed.error.empty());
  }
}

TEST(MessageWriters, FixedMessages) {
  EXPECT_EQ(greeting_message_json(), R"({"status":"connected","version":"tunelink-v1.2.0"})");
  EXPECT_EQ(focus_message_json(), R"({"focus":true})");
  EXPECT_EQ(close_message_json(), R"({"close":true})");
}

TEST(MessageWriters, RigStatus) {
  struct Case {
    RigStatus status;
    std::string_view json;
  };
  const Case cases[] = {
      {{14074000, "connected", "DIGI", 1},
       R"({"freq":14074000,"status":"connected","mode":"DIGI","current_rig":1})"},
      {{0, "", "", 0}, R"({"freq":0,"status":"","mode":"","current_rig":0})"},
      {{4294967295, "unknown", "Unknown", 255},
       R"({"freq":4294967295,"status":"unknown","mode":"Unknown","current_rig":255})"},
      // Escaping: quotation mark, backslash, the five short escapes, other
      // control characters as lowercase \u00xx; slash, DEL and non-ASCII as they are.
      {{7, "a\"b\\c", std::string("/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\0", 12), 2},
       "{\"freq\":7,\"status\":\"a\\\"b\\\\c\",\"mode\":\"/"
       "\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\\u0000\","
       "\"current_rig\":2}"},
      {{1, "\x1b[0m", "SS\"B", 1}, R"({"freq":1,"status":"\u001b[0m","mode":"SS\"B","current_rig":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(rig_status_json(c.status), c.json);
  }
}

}  // namespace
}  // namespace tunelink
