// The page files of both themes, compiled into the executable by the build (the generated
// webassets.cpp): the shared script and page of src/page with each theme's style sheet from
// src/webui and src/webui_glass. Nothing is read at run time.
#pragma once

#include <cstddef>
#include <string>

struct WebAsset {
  const char* Path;  // "<folder>/<file>", e.g. "webui/app.js"
  const unsigned char* Data;
  size_t Size;
  const unsigned char* Gzip;  // the same bytes gzip-compressed; nullptr when not built
  size_t GzipSize;
  const unsigned char* Brotli;  // the same bytes Brotli-compressed; nullptr when not built
  size_t BrotliSize;
  const char* ETag;  // a strong validator of Data, quotes included
};

extern const WebAsset webAssets[];
extern const size_t webAssetCount;

// The asset at "<folder>/<file>", nullptr when the tree has none.
const WebAsset* findAsset(const std::string& path);
