// JSON text for strings, as the program writes it: the string in double
// quotes with '"', '\' and the control characters escaped (\b \f \n \r \t,
// the others as \u00xx with lowercase digits); every other byte, UTF-8 or
// not, as it stands.
//
//   std::string out = R"({"mode":)";
//   append_json_string(out, "SSB");  // {"mode":"SSB"
#pragma once

#include <string>
#include <string_view>

namespace tunelink {

void append_json_string(std::string& out, std::string_view text);

// The same as a string of its own.
std::string json_string(std::string_view text);

}  // namespace tunelink
