#include "base/digest.h"

#include <dlfcn.h>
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
        !librarySymbol(lib, "nettle_memeql_sec", a.MemEqlSec))
      die("Cannot load libnettle.so.8: it lacks a SHA-256 function");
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

std::string digestHex(const Sha256& d, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n && i < d.size(); i++) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}
