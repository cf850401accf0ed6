// What the JSON library's reader lets through on its own, with the flags the
// message reader uses. Each gap here is closed in parse_client_message; if
// the library ever closes one itself, this test says so.
#include <gtest/gtest.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>

#include "server/messages.h"

namespace tunelink {
namespace {

bool library_accepts(const std::string& text) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> handler;
  return !reader
              .Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                     rapidjson::kParseIterativeFlag>(stream, handler)
              .IsError();
}

TEST(ReaderGaps, LibraryAcceptsWhatTheMessageReaderRejects) {
  std::string nul_then_garbage = R"(["SetRig",2])";
  nul_then_garbage += '\0';
  nul_then_garbage += "garbage";
  const std::string gaps[] = {
      R"(["SetModeAndFreq","\uDC00",1])",  // lone low surrogate escape
      nul_then_garbage,                    // the reader stops at a NUL
      R"(["SetModeAndFreq","CW",9e308])",  // beyond a double, yet let through
  };
  for (const std::string& text : gaps) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(library_accepts(text));
    EXPECT_FALSE(parse_client_message(text));
  }
  // The lone high surrogate the library rejects itself.
  EXPECT_FALSE(library_accepts(R"(["SetModeAndFreq","\uD800",1])"));
  // And it calls some numbers too big that a double holds.
  for (const std::string& text : {std::string(R"(["SetModeAndFreq","CW",0e400])"),
                                  R"(["SetModeAndFreq","CW",1)" + std::string(320, '0') + "e-300]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(library_accepts(text));
    EXPECT_TRUE(parse_client_message(text));
  }
}

}  // namespace
}  // namespace tunelink
