// The message table of the codes this layer produces, and the error text
// built from it.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "platform/automation/messages.h"

namespace tunelink::automation {

namespace {

// One entry of kMessages, pairing a result code with its UTF-16 text; the codes in the table are
// distinct, so a lookup finds at most one entry.
struct Message {
  std::uint32_t code;
  const char16_t* text;
};

// Texts as the system's table holds them, each ending in a line break.
constexpr Message kMessages[] = {
    {0x00000000, u"The operation completed successfully.\r\n"},
    {0x00000001, u"Incorrect function.\r\n"},
    {0x80004001, u"Not implemented\r\n"},
    {0x80004002, u"No such interface supported\r\n"},
    {0x80004003, u"Invalid pointer\r\n"},
    {0x80004005, u"Unspecified error\r\n"},
    {0x8000FFFF, u"Catastrophic failure\r\n"},
    {0x80010009, u"The data packet with the marshalled parameter data is incorrect.\r\n"},
    {0x80010106, u"Cannot change thread mode after it is set.\r\n"},
    {0x80010108, u"The object invoked has disconnected from its clients.\r\n"},
    {0x80020001, u"Unknown interface.\r\n"},
    {0x80020003, u"Member not found.\r\n"},
    {0x80020004, u"Parameter not found.\r\n"},
    {0x80020005, u"Type mismatch.\r\n"},
    {0x80020006, u"Unknown name.\r\n"},
    {0x80020008, u"Bad variable type.\r\n"},
    {0x80020009, u"Exception occurred.\r\n"},
    {0x8002000E, u"Invalid number of parameters.\r\n"},
    {0x80040110, u"Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040154, u"Class not registered\r\n"},
    {0x800401F0, u"CoInitialize has not been called.\r\n"},
    {0x800401F3, u"Invalid class string\r\n"},
    {0x80070005, u"Access is denied.\r\n"},
    {0x8007000E, u"Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070057, u"The parameter is incorrect.\r\n"},
    {0x800706BA, u"The RPC server is unavailable.\r\n"},
    {0x80080005, u"Server execution failed\r\n"},
};

// Lowercase hexadecimal, zero-padded to at least `digits` but never cut: hex_code(5, 4) gives
// "0x0005" and hex_code(0x80040154, 4) gives "0x80040154".
std::string hex_code(std::uint32_t code, int digits) { return fmt::format("0x{:0{}x}", code, digits); }

}  // namespace

std::uint32_t format_system_message(std::uint32_t code, std::u16string& text) {
  // Linear search over the table. On a miss, `text` is left as the caller passed it. On a hit, it
  // receives the entry's text with its trailing line break.
  auto found = std::find_if(std::begin(kMessages), std::end(kMessages),
                            [code](const Message& m) { return m.code == code; });
  if (found == std::end(kMessages)) return ERROR_MR_MID_NOT_FOUND;
  text = found->text;
  return 0;
}

// The text comes from `format`, so a caller can pass any function with the contract of
// format_system_message. A failing formatter still yields a line that starts with the bracketed
// code.
std::string error_text(HRESULT code, MessageFormatter format) {
  auto value = static_cast<std::uint32_t>(code);
  // 0x1 becomes "[0x0001] " and 0x80070005 becomes "[0x80070005] ".
  std::string out = fmt::format("[{}] ", hex_code(value, value <= 0xFFFF ? 4 : 8));
  std::u16string message;
  std::uint32_t failure = format(value, message);
  if (failure == ERROR_MR_MID_NOT_FOUND) {
    out.append("(The system cannot format this message error.)");
  } else if (failure != 0) {
    out += fmt::format("The system failed to format error {} with error {}.", hex_code(value, 4),
                       hex_code(failure, 4));
  } else {
    // The table's texts end in "\r\n", so "Access is denied.\r\n" becomes "Access is denied.". A
    // text of only white space leaves npos, and erasing from 0 then leaves it empty.
    std::string utf8 = to_utf8(message);
    auto end = utf8.find_last_not_of(" \t\r\n\v\f");
    utf8.erase(end == std::string::npos ? 0 : end + 1);
    out.append(utf8);
  }
  return out;
}

}  // namespace tunelink::automation
