// The page's files, built into the program from bridge/web/page/ (see
// embed_page.cmake): nothing is fetched from elsewhere.
#pragma once
#include <cstddef>

namespace web {

struct WebAsset {
  const char* path;  // "/app.js"; "/" is index.html
  const char* type;  // its content type
  const unsigned char* data;
  size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace web
