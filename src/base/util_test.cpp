#include "base/util.h"

#include <gtest/gtest.h>

namespace {

TEST(Util, DrawsDiffer) {
  uint32_t a = randUint32(), b = randUint32(), c = randUint32();
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
