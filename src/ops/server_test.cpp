#include "ops/server.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/text.h"
#include "test_support.h"

namespace {

// Hands out the scripted values in order and counts the draws; running past the end of
// the script fails the test.
struct ScriptedSource {
  std::vector<uint32_t> Values;
  size_t Next = 0;
  RandSource fn() {
    return [this]() -> uint32_t {
      if (Next >= Values.size()) {
        ADD_FAILURE() << "random source drawn more than " << Values.size() << " times";
        return 0;
      }
      return Values[Next++];
    };
  }
};

std::string emptyRangeWarning(int64_t lo, int64_t hi) {
  return "WARN: Randomisation range [" + std::to_string(lo) + "," + std::to_string(hi) +
         "] invalid (MTU too small?) \u2014 using " + std::to_string(lo) + "\n";
}

struct Range {
  int64_t Lo, Hi;
  bool empty() const { return Hi < Lo; }
};

int64_t junkValue(const Obfuscation& o, int i) {
  const int64_t v[] = {o.Jc, o.Jmin, o.Jmax, o.S1, o.S2};
  return v[i];
}

}  // namespace

TEST(UnitServer, JunkRangesPerMTU) {
  struct Case {
    int64_t MTU;
    Range R[5];  // Jc, Jmin, Jmax, S1, S2
  } cases[] = {
      {1420, {{4, 12}, {8, 32}, {80, 200}, {15, 150}, {15, 150}}},
      {200, {{4, 12}, {8, 32}, {80, 200}, {15, 52}, {15, 108}}},
      {150, {{4, 12}, {8, 32}, {80, 150}, {15, 2}, {15, 58}}},
      {60, {{4, 12}, {8, 32}, {80, 60}, {15, -88}, {15, -32}}},
  };
  const char* names[] = {"Jc", "Jmin", "Jmax", "S1", "S2"};
  for (const Case& c : cases) {
    std::string wantWarn;
    for (const Range& r : c.R)
      if (r.empty()) wantWarn += emptyRangeWarning(r.Lo, r.Hi);

    // Three passes: every draw at its range's top (r = span-1), wrapped to the bottom
    // (r = span), and at the largest r. An empty range must draw nothing and gives Lo.
    for (int pass = 0; pass < 3; pass++) {
      ScriptedSource src;
      int64_t want[5];
      for (int i = 0; i < 5; i++) {
        const Range& r = c.R[i];
        want[i] = r.Lo;
        if (r.empty()) continue;
        uint32_t span = static_cast<uint32_t>(r.Hi - r.Lo + 1);
        uint32_t v = pass == 0 ? span - 1 : pass == 1 ? span : 0xFFFFFFFFu;
        src.Values.push_back(v);
        want[i] = r.Lo + v % span;
      }
      // At MTU 200 both tops meet S2 = S1 + 56: one redraw, which the extra 0 answers.
      if (want[4] == want[3] + 56) {
        src.Values.push_back(0);
        want[4] = c.R[4].Lo;
      }
      Obfuscation o;
      testing::internal::CaptureStderr();
      drawJunk(c.MTU, o, src.fn());
      std::string gotWarn = testing::internal::GetCapturedStderr();
      EXPECT_EQ(gotWarn, wantWarn) << "MTU " << c.MTU << " pass " << pass;
      EXPECT_EQ(src.Next, src.Values.size()) << "MTU " << c.MTU << " pass " << pass;
      for (int i = 0; i < 5; i++)
        EXPECT_EQ(junkValue(o, i), want[i]) << "MTU " << c.MTU << " pass " << pass << " "
                                            << names[i];
    }
  }
}

TEST(UnitServer, S2RedrawnWhileEqualToS1Plus56) {
  struct Case {
    const char* Name;
    std::vector<uint32_t> Values;  // Jc, Jmin, Jmax, S1, then the S2 draws
    int64_t S1, S2;
  } cases[] = {
      {"first S2 draw hits S1+56", {0, 0, 0, 0, 56, 3}, 15, 18},
      {"two hits in a row", {0, 0, 0, 79, 135, 135 + 136, 0}, 94, 15},
      {"no hit, no redraw", {0, 0, 0, 0, 57}, 15, 72},
  };
  for (const Case& c : cases) {
    ScriptedSource src{c.Values};
    Obfuscation o;
    drawJunk(1420, o, src.fn());
    EXPECT_EQ(o.S1, c.S1) << c.Name;
    EXPECT_EQ(o.S2, c.S2) << c.Name;
    EXPECT_EQ(src.Next, c.Values.size()) << c.Name;
  }
}

TEST(UnitServer, MagicHeadersDistinctWhenSourceRepeats) {
  // 2147483642 wraps to the same header as 0.
  ScriptedSource src{{0, 2147483642u, 0, 1, 0, 1, 2147483643u, 2, 0, 1, 2, 3}};
  Obfuscation o;
  drawMagic(o, src.fn());
  EXPECT_EQ(o.H1, 5);
  EXPECT_EQ(o.H2, 6);
  EXPECT_EQ(o.H3, 7);
  EXPECT_EQ(o.H4, 8);
  EXPECT_EQ(src.Next, src.Values.size());
}

TEST(UnitServer, RandMagicBounds) {
  struct Case {
    uint32_t R;
    int64_t Want;
  } cases[] = {
      {0, 5},
      {2147483641u, 2147483646},
      {2147483642u, 5},
      {0xFFFFFFFFu, 16},  // 4294967295 - 2 * 2147483642 = 11
  };
  for (const Case& c : cases) {
    ScriptedSource src{{c.R}};
    EXPECT_EQ(randMagic(src.fn()), c.Want) << "r=" << c.R;
  }
}

TEST(UnitServer, RandRangeBounds) {
  struct Case {
    int64_t Min, Max;
    uint32_t R;
    int64_t Want;
  } cases[] = {
      {4, 12, 0, 4},
      {4, 12, 8, 12},
      {4, 12, 9, 4},
      {4, 12, 0xFFFFFFFFu, 7},  // 4294967295 mod 9 = 3
      {7, 7, 0xFFFFFFFFu, 7},
      {-5, 5, 0xFFFFFFFFu, -2},  // 4294967295 mod 11 = 3
      {0, 0xFFFFFFFFll, 0xFFFFFFFFu, 0xFFFFFFFFll},
      {0, 0xFFFFFFFEll, 0xFFFFFFFFu, 0},
      {INT64_MIN, INT64_MAX, 0xFFFFFFFFu, INT64_MIN + 0xFFFFFFFFll},
      {INT64_MAX - 1, INT64_MAX, 0xFFFFFFFFu, INT64_MAX},
  };
  for (const Case& c : cases) {
    ScriptedSource src{{c.R}};
    EXPECT_EQ(randRange(c.Min, c.Max, src.fn()), c.Want)
        << "[" << c.Min << "," << c.Max << "] r=" << c.R;
    EXPECT_EQ(src.Next, 1u);
  }
}

TEST(UnitServer, RandRangeEmptyWarnsAndDoesNotDraw) {
  ScriptedSource src;
  testing::internal::CaptureStderr();
  int64_t v = randRange(80, 60, src.fn());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(v, 80);
  EXPECT_EQ(err, emptyRangeWarning(80, 60));
  EXPECT_EQ(src.Next, 0u);
}

TEST(UnitServer, RandomDrawsStayInRange) {
  std::mt19937 gen(12345);
  RandSource src = [&gen]() { return static_cast<uint32_t>(gen()); };
  for (int i = 0; i < 5000; i++) {
    Obfuscation o;
    drawJunk(1420, o, src);
    drawMagic(o, src);
    ASSERT_TRUE(o.Jc >= 4 && o.Jc <= 12) << o.Jc;
    ASSERT_TRUE(o.Jmin >= 8 && o.Jmin <= 32) << o.Jmin;
    ASSERT_TRUE(o.Jmax >= 80 && o.Jmax <= 200) << o.Jmax;
    ASSERT_TRUE(o.S1 >= 15 && o.S1 <= 150) << o.S1;
    ASSERT_TRUE(o.S2 >= 15 && o.S2 <= 150) << o.S2;
    ASSERT_NE(o.S2, o.S1 + 56);
    const int64_t h[] = {o.H1, o.H2, o.H3, o.H4};
    for (int a = 0; a < 4; a++) {
      ASSERT_TRUE(h[a] >= 5 && h[a] <= 2147483646) << h[a];
      for (int b = a + 1; b < 4; b++) ASSERT_NE(h[a], h[b]);
    }
  }
}

// Each field of the web form goes to its own check (the table of accepted forms is in
// settings_test.cpp); empty fields are left for their defaults.
TEST(UnitServer, InitFormChecksEachField) {
  const char* fieldNames[] = {"Interface", "Network", "Port", "PublicIP", "DNS", "MTU"};
  const char* bad[] = {"a/b", "10.0.0.0/33", "99999", "not an ip", "not-an-ip;", "abc"};
  WebModeOn web;
  for (int f = 0; f < 6; f++) {
    std::string v[6];
    v[f] = bad[f];
    try {
      checkInitForm(v[0], v[1], v[2], v[3], v[4], v[5]);
      ADD_FAILURE() << fieldNames[f] << " " << bad[f] << " accepted";
    } catch (const dieError& e) {
      EXPECT_TRUE(hasPrefix(e.Msg, std::string("Invalid ") + fieldNames[f])) << e.Msg;
    }
  }
}

TEST(UnitServer, InitFormAllEmptyPasses) {
  WebModeOn web;
  EXPECT_NO_THROW(checkInitForm("", "", "", "", "", ""));
}
