#include "base/passhash.h"

#include <dlfcn.h>
#include <sodium.h>

#include <semaphore>

#include "base/console.h"
#include "base/util.h"

namespace {

struct SodiumAPI {
  decltype(&sodium_init) Init;
  decltype(&crypto_pwhash_str_alg) Hash;
  decltype(&crypto_pwhash_str_verify) Verify;
};

// Opened by its soname, so the library's own security updates apply; loaded once per process.
const SodiumAPI& sodium() {
  static const SodiumAPI* api = []() -> const SodiumAPI* {
    void* lib = dlopen("libsodium.so.23", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      die("Cannot load libsodium.so.23: %s", why ? why : "not found");
    }
    static SodiumAPI a;
    if (!librarySymbol(lib, "sodium_init", a.Init) ||
        !librarySymbol(lib, "crypto_pwhash_str_alg", a.Hash) ||
        !librarySymbol(lib, "crypto_pwhash_str_verify", a.Verify))
      die("Cannot load libsodium.so.23: it lacks the Argon2id functions");
    if (a.Init() < 0) die("Cannot load libsodium.so.23: it failed to initialise");
    return &a;
  }();
  return *api;
}

std::counting_semaphore<kHashesAtOnce> hashSlots(kHashesAtOnce);

// Holds one of the hash slots while it lives.
struct HashSlot {
  HashSlot() { hashSlots.acquire(); }
  ~HashSlot() { hashSlots.release(); }
};

}  // namespace

std::string hashPassword(const std::string& pass) {
  const SodiumAPI& s = sodium();
  char out[crypto_pwhash_STRBYTES];
  int rc;
  {
    HashSlot slot;
    rc = s.Hash(out, pass.data(), pass.size(), kHashPasses, kHashMemory,
                crypto_pwhash_ALG_ARGON2ID13);
  }
  if (rc != 0) die("Cannot hash the password: out of memory");
  return out;
}

bool passwordMatches(const std::string& hash, const std::string& pass) {
  const SodiumAPI& s = sodium();
  HashSlot slot;
  return s.Verify(hash.c_str(), pass.data(), pass.size()) == 0;
}
