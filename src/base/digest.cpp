#include "base/digest.h"

#include <dlfcn.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "base/console.h"
#include "base/util.h"

namespace {

struct NettleAPI {
  decltype(&nettle_sha256_init) Init;
  decltype(&nettle_sha256_update) Update;
  decltype(&nettle_sha256_digest) Digest;
  decltype(&nettle_memeql_sec) MemEqlSec;
  decltype(&nettle_hmac_sha1_set_key) HmacSha1Key;
  decltype(&nettle_hmac_sha1_update) HmacSha1Update;
  decltype(&nettle_hmac_sha1_digest) HmacSha1Digest;
};

// Opened by its soname, so the library's own security updates apply; loaded once per process.
const NettleAPI& nettle() {
  static const NettleAPI* api = []() -> const NettleAPI* {
    void* lib = dlopen("libnettle.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      die("Cannot load libnettle.so.8: %s", why ? why : "not found");
    }
    static NettleAPI a;
    if (!librarySymbol(lib, "nettle_sha256_init", a.Init) ||
        !librarySymbol(lib, "nettle_sha256_update", a.Update) ||
        !librarySymbol(lib, "nettle_sha256_digest", a.Digest) ||
        !librarySymbol(lib, "nettle_memeql_sec", a.MemEqlSec) ||
        !librarySymbol(lib, "nettle_hmac_sha1_set_key", a.HmacSha1Key) ||
        !librarySymbol(lib, "nettle_hmac_sha1_update", a.HmacSha1Update) ||
        !librarySymbol(lib, "nettle_hmac_sha1_digest", a.HmacSha1Digest))
      die("Cannot load libnettle.so.8: it lacks a SHA-256 or HMAC-SHA1 function");
    return &a;
  }();
  return *api;
}

}  // namespace

Sha256 sha256(std::string_view data) {
  const NettleAPI& n = nettle();
  sha256_ctx ctx;
  n.Init(&ctx);
  n.Update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  Sha256 out;
  n.Digest(&ctx, out.size(), out.data());
  return out;
}

bool sameDigest(const Sha256& a, const Sha256& b) {
  return nettle().MemEqlSec(a.data(), b.data(), a.size()) == 1;
}

std::string hmacSha1(std::string_view key, std::string_view msg) {
  const NettleAPI& n = nettle();
  hmac_sha1_ctx ctx;
  n.HmacSha1Key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  n.HmacSha1Update(&ctx, msg.size(), reinterpret_cast<const uint8_t*>(msg.data()));
  std::string out(SHA1_DIGEST_SIZE, '\0');
  n.HmacSha1Digest(&ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string digestHex(const Sha256& d, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n && i < d.size(); i++) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}
