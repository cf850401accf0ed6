// The Content-Type a file is served with, by its extension (compared without
// regard to case): "index.html" is "text/html", "app.JS" "text/javascript";
// unknown extensions are "application/octet-stream".
#pragma once

#include <filesystem>
#include <string_view>

namespace tunelink {

std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace tunelink
