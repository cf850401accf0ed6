// The texts of result codes, as the system's message table gives them, and the
// error text the program logs for an HRESULT:
//
//   error_text(REGDB_E_CLASSNOTREG)  // "[0x80040154] Class not registered"
#pragma once

#include <cstdint>
#include <string>

#include "platform/automation/automation.h"

namespace tunelink::automation {

inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 0x8;
inline constexpr std::uint32_t ERROR_MR_MID_NOT_FOUND = 0x13D;

// Our FormatMessageW: puts the message table's text for `code` (with its
// final line break) into `text` and returns 0, or returns why it could not:
// ERROR_MR_MID_NOT_FOUND when the table has no text for the code.
std::uint32_t format_system_message(std::uint32_t code, std::u16string& text);

using MessageFormatter = std::uint32_t (*)(std::uint32_t code, std::u16string& text);

// "[0x" + the code in lowercase hexadecimal (eight digits, or four for codes
// up to 0xFFFF) + "] " + the message text without trailing white space.
std::string error_text(HRESULT code, MessageFormatter format = format_system_message);

}  // namespace tunelink::automation
