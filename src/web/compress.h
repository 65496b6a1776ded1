// What the web server does to send its page files compactly and only when they changed:
// gzip and Brotli bodies, strong validators and the request headers that ask for them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "web/router.h"

// data gzip-compressed by zlib at level (9, the highest, for files made once); empty when
// libz.so.1 cannot be loaded (the data is then sent as it is). zlib is loaded at first use, by
// the web server only.
std::string gzipText(std::string_view data, int level = 9);

// data Brotli-compressed at its highest quality; empty when libbrotlienc.so.1 cannot be loaded
// (gzip is then sent instead). Loaded at first use, by the web server only.
std::string brotliText(std::string_view data);

// A strong validator of data, quotes included: the first 128 bits of its SHA-256 in hex.
std::string strongETag(std::string_view data);

// True when an Accept-Encoding value takes coding ("br", "gzip"; "x-gzip" stands for gzip):
// listed with a q-value that is not 0.
bool acceptsCoding(const std::string& acceptEncoding, std::string_view coding);
inline bool acceptsGzip(const std::string& acceptEncoding) { return acceptsCoding(acceptEncoding, "gzip"); }

// True when an If-None-Match value names etag ("*" names any); W/ prefixes are ignored, as
// the weak comparison that this header uses wants.
bool etagMatches(const std::string& ifNoneMatch, const std::string& etag);

// One page file as the server sends it. Gzip or Brotli empty means not compressed that way.
struct StaticFile {
  std::string_view Plain, Gzip;
  std::string ETag;
  std::string Type;  // Content-Type
  // The request named this very version (the page asks for "app.js?v=VERSION"): the browser
  // may keep it for good, as another version has another name.
  bool Versioned = false;
  std::string_view Brotli = {};
  // What keeps the bodies alive, when the reply is to share them instead of copying them;
  // null: they are copied into the reply's Body.
  std::shared_ptr<const void> Owner;
};

// The version a page names a file by: the first 12 hex digits of the SHA-256 in etag.
std::string fileVersion(const std::string& etag);

// 200 with the Brotli, the gzip or the plain body (the first the browser takes), or 304 with none when the browser holds this version;
// always ETag and "Vary: Accept-Encoding"; "Cache-Control: no-cache" (so every new version is
// seen), or a year and immutable for a request that named the file's version.
void serveStatic(const Request& req, Reply& rep, const StaticFile& f);
