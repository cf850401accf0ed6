/*
 * Maps a file's extension to a Content-Type by a linear scan of a fixed table, comparing with
 * same_letters so that case does not matter. The first matching entry wins, and a miss falls back
 * to application/octet-stream.
 */
#include "core/media_types.h"

#include <algorithm>
#include <string>

namespace tunelink {
namespace {

// Folds only ASCII A to Z. std::ranges::equal returns false when the lengths differ, so ".htm"
// never matches ".html".
bool same_letters(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string_view content_type_for(const std::filesystem::path& file) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry table[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".json", "application/json"},
      {".map", "application/json"},  {".txt", "text/plain"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
      {".xml", "application/xml"},   {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
  };
  // extension() keeps the leading dot and takes only the last one: "bundle.min.JS" yields ".JS",
  // which matches ".js". A name without a dot yields an empty string, which matches no entry.
  std::string extension = file.extension().string();
  for (const Entry& entry : table) {
    if (same_letters(entry.extension, extension)) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace tunelink
