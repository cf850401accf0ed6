#include "core/json_text.h"

// Boost.JSON header-only: its sources are compiled here, in this one file of
// the program, for the writer below and the page's message reader.
#include <boost/json/serializer.hpp>
#include <boost/json/src.hpp>

namespace tunelink {

void append_json_string(std::string& out, std::string_view text) {
  // Boost.JSON's serializer escapes exactly as above; a string needs no
  // allocation of it.
  boost::json::serializer writer;
  writer.reset(boost::json::string_view(text.data(), text.size()));
  char piece[256];
  while (!writer.done()) {
    boost::json::string_view written = writer.read(piece);
    out.append(written.data(), written.size());
  }
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace tunelink
