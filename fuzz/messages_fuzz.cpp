// libFuzzer target for the page's message reader.
//
// Beyond "no crash" it checks what an accepted text promises: the text was
// UTF-8 without a NUL, every decoded string is UTF-8 without surrogates, the
// frequency is a number, and the message survives being written out again in
// both forms (object and array) and being read back. White space around an
// accepted text keeps it accepted as the same message; anything else after it
// makes it rejected.
//
// It also reads every text a second way, with a JSON library of its own
// (RapidJSON, a parser independent of the reader's), as a plain tree of JSON
// values judged by the message rules written out once more with the C
// library's conversions, and checks that both ways agree on acceptance and
// on the message. Only where RapidJSON itself calls an in-range number too
// big does the second way abstain.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------------------
// The second way: a tree of values, then the rules.

struct Node {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  std::string text;               // a number's text or a string's value
  std::vector<std::string> keys;  // an object's, one per child
  std::vector<Node> children;     // an array's elements or an object's values
};

class TreeBuilder {
 public:
  Node root;

  bool Null() { return add(Node{}) != nullptr; }
  bool Bool(bool) { return add(Node{Node::Kind::boolean, {}, {}, {}}) != nullptr; }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return add(Node{Node::Kind::number, std::string(s, n), {}, {}}) != nullptr;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return add(Node{Node::Kind::string, std::string(s, n), {}, {}}) != nullptr;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartObject() { return open(Node::Kind::object); }
  bool StartArray() { return open(Node::Kind::array); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  Node* add(Node node) {
    if (open_.empty()) {
      root = std::move(node);
      return &root;
    }
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::object) parent.keys.push_back(key_);
    parent.children.push_back(std::move(node));
    return &parent.children.back();
  }
  bool open(Node::Kind kind) {
    Node node;
    node.kind = kind;
    open_.push_back(add(std::move(node)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Node*> open_;  // pointers stay valid: only the innermost open node grows
  std::string key_;
};

// Every string and key UTF-8 without surrogates, every number finite in
// double, no container below level 127.
bool plain_values_ok(const Node& node, int depth) {
  switch (node.kind) {
    case Node::Kind::number: return std::isfinite(std::strtod(node.text.c_str(), nullptr));
    case Node::Kind::string: return is_utf8(node.text, true);
    case Node::Kind::array:
    case Node::Kind::object:
      if (depth > 127) return false;
      for (const std::string& key : node.keys) {
        if (!is_utf8(key, true)) return false;
      }
      for (const Node& child : node.children) {
        if (!plain_values_ok(child, depth + 1)) return false;
      }
      return true;
    default: return true;
  }
}

std::optional<std::uint64_t> integer_field(const Node& node, std::uint64_t max) {
  if (node.kind != Node::Kind::number || node.text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(node.text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > max) return std::nullopt;
  return value;
}

std::optional<ClientMessage> from_fields(std::string_view tag, const std::vector<const Node*>& f) {
  auto text = [](const Node* n) {
    return n->kind == Node::Kind::string ? std::optional(n->text) : std::nullopt;
  };
  if (tag == "SetRig" && f.size() == 1) {
    if (auto rig = integer_field(*f[0], 255)) return SetRig{static_cast<std::uint8_t>(*rig)};
  } else if (tag == "SetModeAndFreq" && f.size() == 2) {
    auto mode = text(f[0]);
    if (mode && f[1]->kind == Node::Kind::number) {
      return SetModeAndFreq{*mode, std::strtof(f[1]->text.c_str(), nullptr)};
    }
  } else if (tag == "HighlightSpot" && f.size() == 5) {
    auto dx = text(f[0]), de = text(f[1]), mode = text(f[3]);
    auto freq = integer_field(*f[2], UINT64_MAX);
    auto port = integer_field(*f[4], 65535);
    if (dx && de && mode && freq && port) {
      return HighlightSpot{*dx, *de, *freq, *mode, static_cast<std::uint16_t>(*port)};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> field_names(std::string_view tag) {
  if (tag == "SetRig") return {"rig"};
  if (tag == "SetModeAndFreq") return {"mode", "freq"};
  if (tag == "HighlightSpot") return {"dx_callsign", "de_callsign", "freq", "mode", "udp_port"};
  return {};
}

std::optional<ClientMessage> judge(const Node& root) {
  if (!plain_values_ok(root, 1)) return std::nullopt;
  std::vector<const Node*> fields;
  if (root.kind == Node::Kind::array) {
    if (root.children.empty() || root.children[0].kind != Node::Kind::string) return std::nullopt;
    for (std::size_t i = 1; i < root.children.size(); ++i) fields.push_back(&root.children[i]);
    return from_fields(root.children[0].text, fields);
  }
  if (root.kind != Node::Kind::object) return std::nullopt;
  auto all_named = [&](std::string_view key) {
    std::vector<const Node*> found;
    for (std::size_t i = 0; i < root.keys.size(); ++i) {
      if (root.keys[i] == key) found.push_back(&root.children[i]);
    }
    return found;
  };
  const auto tags = all_named("type");
  if (tags.size() != 1 || tags[0]->kind != Node::Kind::string) return std::nullopt;
  for (std::string_view name : field_names(tags[0]->text)) {
    const auto found = all_named(name);
    if (found.size() != 1) return std::nullopt;
    fields.push_back(found[0]);
  }
  return from_fields(tags[0]->text, fields);
}

// The second way's verdict, or none where it abstains.
std::optional<std::optional<ClientMessage>> second_reading(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::optional<ClientMessage>{};
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  TreeBuilder tree;
  const auto parsed =
      reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                   rapidjson::kParseIterativeFlag>(stream, tree);
  if (parsed.Code() == rapidjson::kParseErrorNumberTooBig) return std::nullopt;
  if (parsed.IsError()) return std::optional<ClientMessage>{};
  return judge(tree.root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ParsedClientMessage parsed = parse_client_message(text);
  if (parsed.message.has_value() == !parsed.error.empty()) broken("message and error disagree", text);
  if (const auto verdict = second_reading(text)) {
    if (verdict->has_value() != parsed.message.has_value())
      broken("the two readings disagree on acceptance", text);
    if (*verdict && !same(**verdict, *parsed.message))
      broken("the two readings give different messages", text);
  }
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
