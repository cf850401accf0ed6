#include "server/messages.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <system_error>

namespace tunelink {
namespace {

// ---------------------------------------------------------------------------
// Numbers. The reader hands every number over as its JSON text, so the
// integer, -0 and range rules are decided on the text itself.

// A JSON number's parts. `text` must be a JSON number.
struct NumberParts {
  bool negative = false;
  std::string_view integer;   // the digits before the point
  std::string_view fraction;  // the digits after it, if any
  bool has_exponent = false;
  std::int64_t exponent = 0;  // saturated far beyond any digit count a text can hold
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_at(std::string_view text, std::size_t i) {
  std::size_t end = i;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - i;
}

NumberParts split_number(std::string_view text) {
  NumberParts parts;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') parts.negative = true, ++i;
  parts.integer = text.substr(i, digits_at(text, i));
  i += parts.integer.size();
  if (i < text.size() && text[i] == '.') {
    parts.fraction = text.substr(i + 1, digits_at(text, i + 1));
    i += 1 + parts.fraction.size();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    parts.has_exponent = true;
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr std::int64_t cap = std::int64_t{1} << 40;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (parts.exponent < cap) parts.exponent = parts.exponent * 10 + (text[i] - '0');
    }
    if (negative) parts.exponent = -parts.exponent;
  }
  return parts;
}

// The decimal exponent of the number's leading non-zero digit, before the
// written exponent is applied; none for a zero.
std::optional<std::int64_t> leading_exponent(const NumberParts& parts) {
  const std::size_t in_integer = parts.integer.find_first_not_of('0');
  if (in_integer != std::string_view::npos) {
    return static_cast<std::int64_t>(parts.integer.size() - in_integer) - 1;
  }
  const std::size_t in_fraction = parts.fraction.find_first_not_of('0');
  if (in_fraction != std::string_view::npos) return -static_cast<std::int64_t>(in_fraction) - 1;
  return std::nullopt;
}

// Whether a JSON number text that the conversion found out of range is too
// large (rather than too small): out of range means far above or far below 1.
bool is_large_number(std::string_view text) {
  const NumberParts parts = split_number(text);
  const auto lead = leading_exponent(parts);
  return lead && *lead + parts.exponent > 0;
}

// The nearest value of type T to a JSON number text: infinite above T's
// range, zero below it.
template <typename T>
T nearest(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text[0] == '-';
    value = is_large_number(text) ? std::numeric_limits<T>::infinity() : T{0};
    if (negative) value = -value;
  }
  return value;
}

// Whether a JSON number's value lies within the range of a double.
bool fits_double(std::string_view text) { return std::isfinite(nearest<double>(text)); }

// An integer written without sign, fraction or exponent, at most `max`.
// "-0" and negative numbers are out of every field's range; integers beyond
// 64 bits are not integers here at all.
std::optional<std::uint64_t> unsigned_integer(std::string_view text, std::uint64_t max) {
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Whether decoded UTF-8 holds a UTF-16 surrogate, which only a lone
// surrogate escape can put there: the reader validates the raw bytes, and a
// proper escape pair decodes to one four-byte character.
bool has_surrogate(std::string_view utf8) {
  for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
    if (static_cast<unsigned char>(utf8[i]) == 0xED && static_cast<unsigned char>(utf8[i + 1]) >= 0xA0)
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The three variants and their fields, in declaration order.

enum class Slot : std::uint8_t { rig, mode, freq, dx_callsign, de_callsign, udp_port };
constexpr std::size_t slot_count = 6;

enum class FieldType : std::uint8_t { u8, u16, u64, float32, text };

struct FieldSpec {
  std::string_view key;
  Slot slot;
  FieldType type;
};

constexpr std::array<FieldSpec, 1> set_rig_fields{{{"rig", Slot::rig, FieldType::u8}}};
constexpr std::array<FieldSpec, 2> set_mode_and_freq_fields{{
    {"mode", Slot::mode, FieldType::text},
    {"freq", Slot::freq, FieldType::float32},
}};
constexpr std::array<FieldSpec, 5> highlight_spot_fields{{
    {"dx_callsign", Slot::dx_callsign, FieldType::text},
    {"de_callsign", Slot::de_callsign, FieldType::text},
    {"freq", Slot::freq, FieldType::u64},
    {"mode", Slot::mode, FieldType::text},
    {"udp_port", Slot::udp_port, FieldType::u16},
}};

enum class Variant : std::uint8_t { set_rig, set_mode_and_freq, highlight_spot };

std::optional<Variant> variant_named(std::string_view tag) {
  if (tag == "SetRig") return Variant::set_rig;
  if (tag == "SetModeAndFreq") return Variant::set_mode_and_freq;
  if (tag == "HighlightSpot") return Variant::highlight_spot;
  return std::nullopt;
}

std::span<const FieldSpec> fields_of(Variant variant) {
  switch (variant) {
    case Variant::set_rig: return set_rig_fields;
    case Variant::set_mode_and_freq: return set_mode_and_freq_fields;
    case Variant::highlight_spot: return highlight_spot_fields;
  }
  return {};
}

// The slot a member key fills in some variant, if any.
std::optional<Slot> slot_named(std::string_view key) {
  static constexpr std::array<std::string_view, slot_count> names{"rig",         "mode",        "freq",
                                                                  "dx_callsign", "de_callsign", "udp_port"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<Slot>(i);
  }
  return std::nullopt;
}

// The first value seen for a slot, kept raw: which variant reads it, and so
// how, is known only at the end of an object.
struct SlotValue {
  enum class Kind : std::uint8_t { string, number, other };
  int count = 0;
  Kind kind = Kind::other;
  std::string text;
};

// ---------------------------------------------------------------------------
// The reader's event handler. It keeps only what the message needs and stops
// the reader at the first broken rule.

// Containers deeper than this are refused; the message itself is level 1.
constexpr int max_depth = 127;

class MessageHandler {
 public:
  bool Null() { return scalar(SlotValue::Kind::other, {}); }
  bool Bool(bool) { return scalar(SlotValue::Kind::other, {}); }
  // Numbers arrive as text only.
  bool Int(int) { return fail("unexpected binary number"); }
  bool Uint(unsigned) { return fail("unexpected binary number"); }
  bool Int64(std::int64_t) { return fail("unexpected binary number"); }
  bool Uint64(std::uint64_t) { return fail("unexpected binary number"); }
  bool Double(double) { return fail("unexpected binary number"); }

  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    const std::string_view text(str, length);
    if (!fits_double(text)) return fail("number out of range of a double");
    return scalar(SlotValue::Kind::number, text);
  }

  bool String(const char* str, rapidjson::SizeType length, bool) {
    const std::string_view text(str, length);
    if (has_surrogate(text)) return fail("lone surrogate escape");
    return scalar(SlotValue::Kind::string, text);
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    const std::string_view key(str, length);
    if (has_surrogate(key)) return fail("lone surrogate escape");
    if (depth_ != 1) return true;
    if (key == "type") {
      if (type_seen_) return fail("\"type\" given twice");
      type_seen_ = true;
      pending_ = Pending::type;
    } else if (auto slot = slot_named(key)) {
      pending_ = Pending::slot;
      pending_slot_ = *slot;
    } else {
      pending_ = Pending::ignored;
    }
    return true;
  }

  bool StartObject() { return start_container(false); }
  bool EndObject(rapidjson::SizeType) { return end_container(); }
  bool StartArray() { return start_container(true); }
  bool EndArray(rapidjson::SizeType) { return end_container(); }

  ParsedClientMessage result(std::string reader_error) && {
    if (!error_.empty()) return {std::nullopt, std::move(error_)};
    if (!reader_error.empty()) return {std::nullopt, std::move(reader_error)};
    if (!message_) return {std::nullopt, "no message"};  // unreachable once the reader accepted
    return {std::move(message_), {}};
  }

 private:
  enum class Pending : std::uint8_t { ignored, type, slot };

  bool fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  bool start_container(bool array) {
    if (++depth_ > max_depth) return fail("nested too deeply");
    if (depth_ == 1) {
      top_is_array_ = array;
      return true;
    }
    if (depth_ == 2) return value_at_top(SlotValue::Kind::other, {});
    return true;
  }

  bool end_container() {
    if (--depth_ == 0) return finish();
    return true;
  }

  bool scalar(SlotValue::Kind kind, std::string_view text) {
    if (depth_ == 0) return fail("the message is no object or array");
    if (depth_ == 1) return value_at_top(kind, text);
    return true;  // inside an ignored member
  }

  // A member value or element of the message's own object or array.
  bool value_at_top(SlotValue::Kind kind, std::string_view text) {
    if (top_is_array_) return element(kind, text);
    switch (pending_) {
      case Pending::type: return tag(kind, text);
      case Pending::slot: store(pending_slot_, kind, text); return true;
      case Pending::ignored: return true;
    }
    return true;
  }

  bool element(SlotValue::Kind kind, std::string_view text) {
    const std::size_t index = elements_++;
    if (index == 0) return tag(kind, text);
    const auto fields = fields_of(*variant_);
    if (index > fields.size()) return fail("too many elements");
    store(fields[index - 1].slot, kind, text);
    return true;
  }

  bool tag(SlotValue::Kind kind, std::string_view text) {
    if (kind != SlotValue::Kind::string) return fail("the tag is no string");
    variant_ = variant_named(text);
    if (!variant_) return fail("unknown message type");
    return true;
  }

  void store(Slot slot, SlotValue::Kind kind, std::string_view text) {
    SlotValue& value = slots_[static_cast<std::size_t>(slot)];
    if (value.count++ == 0) {
      value.kind = kind;
      value.text.assign(text);
    }
  }

  bool finish() {
    if (!variant_) return fail(top_is_array_ ? "empty array" : "no \"type\" member");
    const auto fields = fields_of(*variant_);
    if (top_is_array_ && elements_ != fields.size() + 1) return fail("too few elements");
    for (const FieldSpec& field : fields) {
      const SlotValue& value = slots_[static_cast<std::size_t>(field.slot)];
      if (value.count == 0) return fail(std::string("missing field ").append(field.key));
      if (value.count > 1) return fail(std::string("field given twice: ").append(field.key));
      if (!check(field, value)) return fail(std::string("invalid value for ").append(field.key));
    }
    message_ = build();
    return true;
  }

  static bool check(const FieldSpec& field, const SlotValue& value) {
    switch (field.type) {
      case FieldType::text: return value.kind == SlotValue::Kind::string;
      case FieldType::float32: return value.kind == SlotValue::Kind::number;
      case FieldType::u8: return integer(value, 0xFF).has_value();
      case FieldType::u16: return integer(value, 0xFFFF).has_value();
      case FieldType::u64: return integer(value, std::numeric_limits<std::uint64_t>::max()).has_value();
    }
    return false;
  }

  static std::optional<std::uint64_t> integer(const SlotValue& value, std::uint64_t max) {
    if (value.kind != SlotValue::Kind::number) return std::nullopt;
    return unsigned_integer(value.text, max);
  }

  // Only after every field passed check().
  ClientMessage build() {
    auto text = [this](Slot slot) { return std::move(slots_[static_cast<std::size_t>(slot)].text); };
    auto number = [this](Slot slot) {
      return *unsigned_integer(slots_[static_cast<std::size_t>(slot)].text,
                               std::numeric_limits<std::uint64_t>::max());
    };
    switch (*variant_) {
      case Variant::set_rig: return SetRig{static_cast<std::uint8_t>(number(Slot::rig))};
      case Variant::set_mode_and_freq: {
        SetModeAndFreq message;
        message.freq = nearest<float>(slots_[static_cast<std::size_t>(Slot::freq)].text);
        message.mode = text(Slot::mode);
        return message;
      }
      case Variant::highlight_spot: {
        HighlightSpot message;
        message.dx_callsign = text(Slot::dx_callsign);
        message.de_callsign = text(Slot::de_callsign);
        message.freq = number(Slot::freq);
        message.mode = text(Slot::mode);
        message.udp_port = static_cast<std::uint16_t>(number(Slot::udp_port));
        return message;
      }
    }
    return SetRig{};
  }

  int depth_ = 0;
  bool top_is_array_ = false;
  bool type_seen_ = false;
  Pending pending_ = Pending::ignored;
  Slot pending_slot_ = Slot::rig;
  std::size_t elements_ = 0;
  std::optional<Variant> variant_;
  std::array<SlotValue, slot_count> slots_;
  std::optional<ClientMessage> message_;
  std::string error_;
};

constexpr unsigned parse_flags = rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// ---------------------------------------------------------------------------
// The reader refuses as too big some numbers that a double holds: a zero with
// a large exponent (0e400) and integer parts of some 309 digits or more, even
// when a negative exponent follows. Such numbers are written in a short
// scientific form of the same value before the text is read again.

// The length of the JSON number at the start of `text`, 0 if there is none.
std::size_t json_number_length(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    const std::size_t n = digits_at(text, i);
    if (n == 0) return 0;
    i += n;
  }
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) i += 1 + digits_at(text, i + 1);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (const std::size_t n = digits_at(text, j)) i = j + n;
  }
  return i;
}

// The same value as d.ddde±x, or 0e0 for a zero, keeping the sign; never an
// integer form, so an integer field still refuses it.
std::string scientific(const NumberParts& parts) {
  std::string out = parts.negative ? "-" : "";
  const auto lead = leading_exponent(parts);
  if (!lead) return out + "0e0";
  std::string digits;
  digits.reserve(parts.integer.size() + parts.fraction.size());
  digits.append(parts.integer).append(parts.fraction);
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  out += digits[0];
  if (digits.size() > 1) out.append(".").append(digits, 1);
  return out.append("e").append(std::to_string(*lead + parts.exponent));
}

// Numbers the reader refuses although they are in range.
bool needs_respelling(std::string_view number) {
  const NumberParts parts = split_number(number);
  const bool zero = !leading_exponent(parts).has_value();
  return (parts.integer.size() > 20 || (zero && parts.has_exponent)) && fits_double(number);
}

// The text with those numbers respelled, or none when it has none. Strings
// are copied unchanged; the text's validity is left as it was.
std::optional<std::string> respell_numbers(std::string_view text) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (const std::size_t length = json_number_length(text.substr(i))) {
      const std::string_view number = text.substr(i, length);
      if (needs_respelling(number)) {
        out += scientific(split_number(number));
        changed = true;
      } else {
        out.append(number);
      }
      i += length;
      continue;
    }
    out.push_back(text[i++]);
  }
  if (!changed) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------
// Writing.

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.push_back(hex[(c >> 4) & 0xF]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
  (void)ec;  // twenty digits hold every 64-bit value
  out.append(digits, end);
}

ParsedClientMessage read_message(std::string_view text, rapidjson::ParseErrorCode& code) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  MessageHandler handler;
  const rapidjson::ParseResult parsed = reader.Parse<parse_flags>(stream, handler);
  code = parsed.Code();
  std::string reader_error;
  if (parsed.IsError()) {
    reader_error = std::string(rapidjson::GetParseError_En(parsed.Code()))
                       .append(" (at offset ")
                       .append(std::to_string(parsed.Offset()))
                       .append(")");
  }
  return std::move(handler).result(std::move(reader_error));
}

}  // namespace

ParsedClientMessage parse_client_message(std::string_view text) {
  // The reader takes a NUL byte for the end of its input and would accept
  // whatever follows it; no JSON text holds a raw NUL anyway.
  if (text.find('\0') != std::string_view::npos) return {std::nullopt, "NUL byte in the text"};
  rapidjson::ParseErrorCode code{};
  ParsedClientMessage parsed = read_message(text, code);
  if (code == rapidjson::kParseErrorNumberTooBig) {
    if (auto respelled = respell_numbers(text)) parsed = read_message(*respelled, code);
  }
  return parsed;
}

std::string greeting_message_json() {
  std::string out = R"({"status":"connected","version":)";
  append_json_string(out, version_tag);
  out.push_back('}');
  return out;
}

std::string rig_status_json(const RigStatus& status) {
  std::string out = R"({"freq":)";
  append_number(out, status.freq);
  out.append(R"(,"status":)");
  append_json_string(out, status.status);
  out.append(R"(,"mode":)");
  append_json_string(out, status.mode);
  out.append(R"(,"current_rig":)");
  append_number(out, status.current_rig);
  out.push_back('}');
  return out;
}

std::string focus_message_json() { return R"({"focus":true})"; }

std::string close_message_json() { return R"({"close":true})"; }

}  // namespace tunelink
