#include "server/messages.h"

// The parser's template code for our handler is compiled here; the rest of
// Boost.JSON is compiled once, in core/json_text.cpp.
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "core/json_text.h"

namespace tunelink {
namespace {

// ---------------------------------------------------------------------------
// Numbers. The parser hands every number over as its JSON text, so the
// integer, -0 and range rules are decided on the text itself.

// A JSON number's digits and exponent; its sign is the text's first character.
struct NumberParts {
  std::string_view integer;   // the digits before the point
  std::string_view fraction;  // the digits after it, if any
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
  if (i < text.size() && text[i] == '-') ++i;
  parts.integer = text.substr(i, digits_at(text, i));
  i += parts.integer.size();
  if (i < text.size() && text[i] == '.') {
    parts.fraction = text.substr(i + 1, digits_at(text, i + 1));
    i += 1 + parts.fraction.size();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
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
// The parser's event handler. It keeps only what the message needs and stops
// the parser at the first broken rule. A string, key or number may come in
// pieces, a part event for each but the last; numbers are put together
// wherever they stand, to check their range, strings and keys only at the
// message's own level, since nothing deeper is read.

// Containers deeper than this are refused; the message itself is level 1.
constexpr std::size_t max_depth = 127;

class MessageHandler {
 public:
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return start_container(false); }
  bool on_object_end(std::size_t, error_code&) { return end_container(); }
  bool on_array_begin(error_code&) { return start_container(true); }
  bool on_array_end(std::size_t, error_code&) { return end_container(); }

  bool on_key_part(string_view part, std::size_t, error_code&) { return text_piece(part); }
  bool on_key(string_view last, std::size_t, error_code&) { return key(whole(last)); }
  bool on_string_part(string_view part, std::size_t, error_code&) { return text_piece(part); }
  bool on_string(string_view last, std::size_t, error_code&) {
    return scalar(SlotValue::Kind::string, whole(last));
  }

  // A number is judged by its text alone; the parser's binary value is not used.
  bool on_number_part(string_view part, error_code&) { return piece(part); }
  bool on_int64(std::int64_t, string_view last, error_code&) { return number(whole(last)); }
  bool on_uint64(std::uint64_t, string_view last, error_code&) { return number(whole(last)); }
  bool on_double(double, string_view last, error_code&) { return number(whole(last)); }

  bool on_bool(bool, error_code&) { return scalar(SlotValue::Kind::other, {}); }
  bool on_null(error_code&) { return scalar(SlotValue::Kind::other, {}); }
  // The parser is not asked to allow comments, so these never come.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  ParsedClientMessage result(std::string parser_error) && {
    if (!error_.empty()) return {std::nullopt, std::move(error_)};
    if (!parser_error.empty()) return {std::nullopt, std::move(parser_error)};
    if (!message_) return {std::nullopt, "no message"};  // unreachable once the parser accepted
    return {std::move(message_), {}};
  }

 private:
  enum class Pending : std::uint8_t { ignored, type, slot };

  bool fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  bool piece(std::string_view part) {
    pieces_.append(part);
    return true;
  }

  bool text_piece(std::string_view part) { return depth_ == 1 ? piece(part) : true; }

  // The whole text whose last piece this is (pieces kept or not); valid
  // until the next piece arrives.
  std::string_view whole(std::string_view last) {
    if (pieces_.empty()) return last;
    pieces_.append(last);
    std::swap(pieces_, whole_);
    pieces_.clear();
    return whole_;
  }

  bool number(std::string_view text) {
    if (!fits_double(text)) return fail("number out of range of a double");
    return scalar(SlotValue::Kind::number, text);
  }

  bool key(std::string_view name) {
    if (depth_ != 1) return true;
    if (name == "type") {
      if (type_seen_) return fail("\"type\" given twice");
      type_seen_ = true;
      pending_ = Pending::type;
    } else if (auto slot = slot_named(name)) {
      pending_ = Pending::slot;
      pending_slot_ = *slot;
    } else {
      pending_ = Pending::ignored;
    }
    return true;
  }

  bool start_container(bool array) {
    ++depth_;  // the parser itself refuses levels beyond max_depth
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
  std::string pieces_;  // of the string, key or number being read
  std::string whole_;   // the last one put together from pieces
};

// ---------------------------------------------------------------------------
// Writing.

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
  (void)ec;  // twenty digits hold every 64-bit value
  out.append(digits, end);
}

// The text with every exponent of more than nine significant digits written
// as 999999999, keeping its sign. The parser refuses exponents beyond 32 bits
// although such a number can still be in range (0e2147483648 is zero); with
// digits from a text shorter than a gigabyte, the shorter exponent gives the
// same verdict under the range rules.
std::string with_short_exponents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if ((c == 'e' || c == 'E') && i > 0 && is_digit(text[i - 1])) {
      if (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-')) out.push_back(text[++i]);
      std::size_t start = i + 1;
      const std::size_t end = start + digits_at(text, start);
      while (start + 1 < end && text[start] == '0') ++start;
      if (end - start > 9) {
        out.append("999999999");
      } else {
        out.append(text.substr(start, end - start));
      }
      i = end - 1;
    }
  }
  return out;
}

ParsedClientMessage parse_with_parser(std::string_view text, boost::json::error_code& ec) {
  boost::json::parse_options options;  // strict: no comments, no trailing commas, UTF-8 checked
  options.max_depth = max_depth;
  boost::json::basic_parser<MessageHandler> parser(options);
  // One call with the whole text: the parser stops after the value and the
  // white space behind it, so whatever is left over is a fault of the text.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  std::string parser_error;
  if (ec) {
    parser_error = ec.message();
  } else if (used != text.size()) {
    parser_error = "text after the value";
  }
  if (!parser_error.empty()) parser_error.append(" (at offset ").append(std::to_string(used)).append(")");
  return std::move(parser.handler()).result(std::move(parser_error));
}

}  // namespace

ParsedClientMessage parse_client_message(std::string_view text) {
  boost::json::error_code ec;
  auto parsed = parse_with_parser(text, ec);
  if (ec == boost::json::error::exponent_overflow) {
    boost::json::error_code again;
    return parse_with_parser(with_short_exponents(text), again);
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
