#include "base/util.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/console.h"

uint32_t randUint32() {
  unsigned char b[4];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("failed to read random bytes: %s", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
