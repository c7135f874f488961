// The web view's page files (static/: the pages, their script, style and
// icon), embedded into the tool when it is built (cmake/EmbedFiles.cmake), so
// that the view needs no file beside the program and fetches nothing.
#pragma once

#include <span>
#include <string_view>

namespace Bootload {

struct WebAsset {
  std::string_view szName;  // the file's name in static/: "live.html"
  std::string_view szType;  // its media type: "text/html; charset=utf-8"
  std::string_view bytes;
};

// Every embedded file, by name.
[[nodiscard]] std::span<const WebAsset> WebAssets();

}  // namespace Bootload
