#include "base/util.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/console.h"

std::string randomBytes(size_t n) {
  std::string b(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(b.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      die("failed to read random bytes: %s", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return b;
}

uint32_t randUint32() {
  std::string r = randomBytes(4);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(r.data());
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
