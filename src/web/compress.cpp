#include "web/compress.h"

#include <brotli/encode.h>
#include <dlfcn.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "base/digest.h"
#include "base/text.h"
#include "base/util.h"

namespace {

struct ZlibAPI {
  decltype(&deflateInit2_) Init;
  decltype(&deflate) Deflate;
  decltype(&deflateEnd) End;
  decltype(&deflateBound) Bound;
};

const ZlibAPI* zlib() {
  static const ZlibAPI* api = []() -> const ZlibAPI* {
    void* lib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static ZlibAPI a;
    if (!librarySymbol(lib, "deflateInit2_", a.Init) || !librarySymbol(lib, "deflate", a.Deflate) ||
        !librarySymbol(lib, "deflateEnd", a.End) || !librarySymbol(lib, "deflateBound", a.Bound))
      return nullptr;
    return &a;
  }();
  return api;
}

struct BrotliAPI {
  decltype(&BrotliEncoderMaxCompressedSize) Bound;
  decltype(&BrotliEncoderCompress) Compress;
};

const BrotliAPI* brotli() {
  static const BrotliAPI* api = []() -> const BrotliAPI* {
    void* lib = dlopen("libbrotlienc.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static BrotliAPI a;
    if (!librarySymbol(lib, "BrotliEncoderMaxCompressedSize", a.Bound) ||
        !librarySymbol(lib, "BrotliEncoderCompress", a.Compress))
      return nullptr;
    return &a;
  }();
  return api;
}

// The q-value of one Accept-Encoding member ("gzip;q=0.5"); 1 when none is given.
bool qNotZero(const std::string& params) {
  for (const std::string& p : split(params, ';')) {
    std::string t = lower(trim(p));
    if (!hasPrefix(t, "q=")) continue;
    std::string q = trim(t.substr(2));
    return q.find_first_not_of("0.") != std::string::npos;
  }
  return true;
}

}  // namespace

std::string gzipText(std::string_view data, int level) {
  const ZlibAPI* z = zlib();
  if (!z) return "";
  z_stream s;
  std::memset(&s, 0, sizeof s);
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (z->Init(&s, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof s) != Z_OK)
    return "";
  std::string out(z->Bound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = out.size();
  int rc = z->Deflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  z->End(&s);
  return rc == Z_STREAM_END ? out : "";
}

std::string brotliText(std::string_view data) {
  const BrotliAPI* b = brotli();
  if (!b) return "";
  size_t size = b->Bound(data.size());
  std::string out(size ? size : data.size() + 1024, '\0');
  size = out.size();
  if (!b->Compress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                   reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return "";
  out.resize(size);
  return out;
}

std::string strongETag(std::string_view data) {
  return "\"" + digestHex(sha256(data), 16) + "\"";
}

bool acceptsCoding(const std::string& acceptEncoding, std::string_view coding) {
  for (const std::string& member : split(acceptEncoding, ',')) {
    size_t semi = member.find(';');
    std::string name = lower(trim(member.substr(0, semi)));
    if (name == "x-gzip") name = "gzip";
    if (name == coding &&
        qNotZero(semi == std::string::npos ? "" : member.substr(semi + 1)))
      return true;
  }
  return false;
}

bool etagMatches(const std::string& ifNoneMatch, const std::string& etag) {
  for (const std::string& member : split(ifNoneMatch, ',')) {
    std::string t = trim(member);
    if (t == "*") return true;
    if (hasPrefix(t, "W/")) t = t.substr(2);
    if (t == etag) return true;
  }
  return false;
}

std::string fileVersion(const std::string& etag) {
  return etag.size() > 13 ? etag.substr(1, 12) : std::string();
}

void serveStatic(const Request& req, Reply& rep, const StaticFile& f) {
  rep.setHeader("ETag", f.ETag);
  // private: the page sits behind the admin's login, so no shared cache should keep it.
  rep.setHeader("Cache-Control", f.Versioned ? "private, max-age=31536000, immutable" : "no-cache");
  rep.setHeader("Vary", "Accept-Encoding");
  rep.Body.clear();
  rep.SharedOwner = nullptr;
  if (etagMatches(req.header("if-none-match"), f.ETag)) {
    rep.Status = 304;
    return;
  }
  rep.Status = 200;
  rep.setHeader("Content-Type", f.Type);
  const std::string accept = req.header("accept-encoding");
  std::string_view text = f.Plain;
  if (!f.Brotli.empty() && acceptsCoding(accept, "br")) {
    rep.setHeader("Content-Encoding", "br");
    text = f.Brotli;
  } else if (!f.Gzip.empty() && acceptsGzip(accept)) {
    rep.setHeader("Content-Encoding", "gzip");
    text = f.Gzip;
  }
  if (f.Owner) {
    rep.Shared = text;
    rep.SharedOwner = f.Owner;
  } else {
    rep.Body.assign(text);
  }
}
