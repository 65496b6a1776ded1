// Shared by the fuzz targets: the input as text, a check that stops the fuzzer with the
// failed condition, and die() made to throw so that a refused input ends only its own run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/console.h"

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

inline std::string fuzzText(const uint8_t* data, size_t size) {
  static const bool thrown = (webMode = true);
  (void)thrown;
  return std::string(reinterpret_cast<const char*>(data), size);
}
