#include "state/obfuscationdraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "base/util.h"

namespace {

// A source that hands out the values of a table in turn, for draws at the ends of every range.
RandSource cycling(std::vector<uint32_t> values) {
  auto next = std::make_shared<size_t>(0);
  return [values, next]() { return values[(*next)++ % values.size()]; };
}

const int64_t kMTUs[] = {576, 577, 600, 1280, 1420, 1500, 9000};

}  // namespace

TEST(ObfuscationDraw, Between) {
  struct Case {
    uint32_t Lo, Hi;
    std::vector<uint32_t> Words;
    uint32_t Want;
  } cases[] = {
      {4, 12, {0, 0}, 4},
      {4, 12, {0, 8}, 12},
      {4, 12, {0, 9}, 4},
      {0, 4294967295u, {0, 4294967295u}, 4294967295u},
      {0, 4294967295u, {1, 7}, 7},  // the high word wraps whole spans
      {7, 7, {123, 456}, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(drawBetween(c.Lo, c.Hi, cycling(c.Words)), c.Want) << c.Lo << ".." << c.Hi;
}

// Every set drawn is one the implementation takes, for every MTU the tool allows, with the
// secure source and with sources stuck at the ends of their ranges.
TEST(ObfuscationDraw, EverySetPasses) {
  std::vector<RandSource> sources = {
      randUint32,
      cycling({0}),
      cycling({4294967295u}),
      cycling({0, 4294967295u}),
      cycling({1, 0, 2, 4294967294u, 56, 41}),
  };
  for (int version : {1, 2}) {
    for (int64_t mtu : kMTUs) {
      for (size_t k = 0; k < sources.size(); k++) {
        int draws = k == 0 ? 2000 : 20;
        for (int i = 0; i < draws; i++) {
          ObfuscationSet s = drawObfuscation(version, mtu, sources[k]);
          ASSERT_EQ(s.Version, version);
          ASSERT_EQ(checkObfuscationSet(s, mtu), "")
              << "version " << version << " mtu " << mtu << " source " << k << "\n"
              << obfuscationLines(s, true);
        }
      }
    }
  }
}

// What the generator promises beyond the implementation's rules: today's junk and padding
// ranges, small paddings that leave the interface MTU usable, and wide 2.0 headers clear
// of WireGuard's types.
TEST(ObfuscationDraw, GeneratorBounds) {
  for (int version : {1, 2}) {
    for (int64_t mtu : kMTUs) {
      for (int i = 0; i < 500; i++) {
        ObfuscationSet s = drawObfuscation(version, mtu, randUint32);
        std::string label = obfuscationLines(s, true);
        EXPECT_TRUE(s.Jc >= 4 && s.Jc <= 12) << label;
        EXPECT_TRUE(s.Jmin >= 8 && s.Jmin <= 32) << label;
        EXPECT_TRUE(s.Jmax >= s.Jmin + 32 && s.Jmax >= 80 && s.Jmax <= 200) << label;
        for (int p = 0; p < (version == 2 ? 3 : 2); p++)
          EXPECT_TRUE(s.S[p] >= 15 && s.S[p] <= 150) << label;
        for (const std::string& t : s.I) EXPECT_EQ(t, "") << label;
        for (int h = 0; h < 4; h++) {
          ASSERT_TRUE(s.H[h].has_value()) << label;
          uint64_t width = uint64_t{s.H[h]->Hi} - s.H[h]->Lo + 1;
          EXPECT_GE(s.H[h]->Lo, 5u) << label;
          if (version == 1) {
            EXPECT_EQ(width, 1u) << label;
            EXPECT_LE(s.H[h]->Hi, 2147483646u) << label;
          } else {
            EXPECT_TRUE(width >= 65536 && width <= (1u << 28)) << label;
          }
        }
        if (version == 1) {
          EXPECT_EQ(s.S[2] + s.S[3], 0u) << label;
          continue;
        }
        EXPECT_TRUE((s.S[3] >= 1 && s.S[3] <= 31 && s.S[3] % 16 != 0) || mtu == 576) << label;
        EXPECT_GE(interfaceMTU(s, mtu), 576) << label;
      }
    }
  }
}

// Typed S1 and S2 keep their values; the drawn S4 and S3 move so that no transport packet has
// a handshake message's size, for every pair of answers and every S4 the draw can give.
TEST(ObfuscationDraw, DrawnPaddingsFitTypedOnes) {
  for (int64_t mtu : {int64_t{600}, int64_t{1420}}) {
    for (uint32_t s4 = 1; s4 <= 31; s4++) {
      for (uint32_t s1 = 0; s1 <= 200; s1 += 3) {
        for (uint32_t s2 = 0; s2 <= 200; s2 += 7) {
          ObfuscationSet set = drawObfuscation(2, mtu, randUint32);
          set.S[0] = s1;
          set.S[1] = s2;
          set.S[3] = std::min<uint32_t>(s4, static_cast<uint32_t>(mtu - 576));
          fitDrawnPaddings(set, mtu);
          std::string label = obfuscationLines(set, false);
          EXPECT_EQ(set.S[0], s1) << label;
          EXPECT_EQ(set.S[1], s2) << label;
          EXPECT_EQ(transportClash(set, mtu), "") << label;
          EXPECT_EQ(checkObfuscationSet(set, mtu), "") << label;
        }
      }
    }
  }
}

// Where the MTU leaves no room, S4 stays 0 rather than push the interface MTU below 576.
TEST(ObfuscationDraw, NoPaddingRoomAtLeastMTU) {
  ObfuscationSet s = drawObfuscation(2, 576, randUint32);
  EXPECT_EQ(s.S[3], 0u);
  EXPECT_EQ(drawObfuscation(2, 577, randUint32).S[3], 1u);
}

// Fresh draws differ: a new server never repeats another's headers.
TEST(ObfuscationDraw, DrawsVary) {
  for (int version : {1, 2}) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) seen.insert(obfuscationLines(drawObfuscation(version, 1420, randUint32), false));
    EXPECT_EQ(seen.size(), 50u) << version;
    std::set<int> firstHeaderPlace;  // which of the four ranges lies lowest
    for (int i = 0; i < 200; i++) {
      ObfuscationSet s = drawObfuscation(version, 1420, randUint32);
      int lowest = 0;
      for (int h = 1; h < 4; h++)
        if (s.H[h]->Lo < s.H[lowest]->Lo) lowest = h;
      firstHeaderPlace.insert(lowest);
    }
    EXPECT_EQ(firstHeaderPlace.size(), 4u) << version;
  }
}
