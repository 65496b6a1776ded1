#include "state/obfuscationdraw.h"

#include <algorithm>
#include <array>

namespace {

// The width of a 2.0 header range: wide enough that a header seldom repeats between
// packets, narrow enough that four fit anywhere with room to spare.
const uint32_t kMinHeaderWidth = 1u << 16;
const uint32_t kMaxHeaderWidth = 1u << 28;

// 64 random bits: taken modulo a span of at most 2^32, every value is as likely to within
// one part in 2^32.
uint64_t wideDraw(const RandSource& src) {
  uint64_t high = src();
  return high << 32 | src();
}

uint32_t boundBy(int64_t limit, uint32_t cap) {
  return static_cast<uint32_t>(std::min<int64_t>(limit, cap));
}

// Four disjoint ranges of the given widths inside first..last, each at a random place and
// handed to a random header: a random split of the free room into five gaps, so no draw is
// ever repeated. Requires: the widths fit in first..last.
void placeHeaders(ObfuscationSet& set, uint32_t first, uint32_t last,
                  const std::array<uint32_t, 4>& widths, const RandSource& src) {
  uint64_t room = uint64_t{last} - first + 1;
  for (uint32_t w : widths) room -= w;
  std::array<uint64_t, 4> gaps;
  for (uint64_t& g : gaps) g = wideDraw(src) % (room + 1);
  std::sort(gaps.begin(), gaps.end());
  std::array<int, 4> order = {0, 1, 2, 3};
  for (int i = 3; i > 0; i--) std::swap(order[i], order[drawBetween(0, i, src)]);
  uint64_t used = 0;
  for (int slot = 0; slot < 4; slot++) {
    int h = order[slot];
    uint64_t lo = first + gaps[slot] + used;
    set.H[h] = HeaderRange{static_cast<uint32_t>(lo), static_cast<uint32_t>(lo + widths[h] - 1)};
    used += widths[h];
  }
}

void drawJunkAndHandshake(ObfuscationSet& set, int64_t mtu, const RandSource& src) {
  set.Jc = drawBetween(4, 12, src);
  set.Jmin = drawBetween(8, boundBy(mtu - 2, 32), src);
  set.Jmax = drawBetween(std::max<uint32_t>(set.Jmin + 32, 80), boundBy(mtu, 200), src);
  set.S[0] = drawBetween(15, boundBy(mtu - 148, 150), src);
  set.S[1] = drawBetween(15, boundBy(mtu - 92, 150), src);
  // 1.0 refuses an initiation and a response of the same size; one byte less keeps the draw
  // in range without drawing again.
  if (set.S[1] == set.S[0] + 56) set.S[1]--;
}

const int64_t kHandshakeBase[3] = {148, 92, 64};  // initiation, response, cookie reply

// Moves S[m] by a byte or two within its drawn range when its handshake message has a transport
// packet's size: of four neighbours at most one is a multiple of 16 away and one the largest
// packet.
void moveOffTransportSizes(ObfuscationSet& set, int64_t mtu, int m) {
  int64_t hi = boundBy(mtu - kHandshakeBase[m], 150);
  for (int64_t step : {0, -1, 1, -2, 2}) {
    int64_t s = int64_t{set.S[m]} + step;
    if (s < 15 || s > hi || isTransportSize(set, mtu, kHandshakeBase[m] + s)) continue;
    set.S[m] = static_cast<uint32_t>(s);
    return;
  }
}

// The largest S4 drawn: 31, or less where the interface MTU would fall below 576.
int64_t paddingMax(int64_t mtu) { return std::min<int64_t>(31, mtu - kLeastInterfaceMTU); }

void drawVersion2(ObfuscationSet& set, int64_t mtu, const RandSource& src) {
  set.S[2] = drawBetween(15, boundBy(mtu - 64, 150), src);
  // With no room above the least interface MTU, S4 stays 0.
  int64_t s4Max = paddingMax(mtu);
  if (s4Max >= 1) {
    set.S[3] = drawBetween(1, static_cast<uint32_t>(s4Max), src);
    // A multiple of 16 keeps transport packets on WireGuard's own 16-byte size steps.
    if (set.S[3] % 16 == 0) set.S[3]--;
  }
  for (int m = 0; m < 3; m++) moveOffTransportSizes(set, mtu, m);
  std::array<uint32_t, 4> widths;
  for (uint32_t& w : widths) w = drawBetween(kMinHeaderWidth, kMaxHeaderWidth, src);
  placeHeaders(set, 5, 4294967295u, widths, src);
}

}  // namespace

uint32_t drawBetween(uint32_t lo, uint32_t hi, const RandSource& src) {
  uint64_t span = uint64_t{hi} - lo + 1;
  return static_cast<uint32_t>(lo + wideDraw(src) % span);
}

ObfuscationSet drawObfuscation(int version, int64_t mtu, const RandSource& src) {
  ObfuscationSet set;
  set.Version = version;
  drawJunkAndHandshake(set, mtu, src);
  if (version == 2) {
    drawVersion2(set, mtu, src);
  } else {
    placeHeaders(set, 5, 2147483646u, {1, 1, 1, 1}, src);
  }
  return set;
}

void fitDrawnPaddings(ObfuscationSet& set, int64_t mtu) {
  if (set.Version != 2) return;
  // S4 moves to the nearest value of its range that puts no transport packet at S1's or S2's
  // size: each rules out at most two of the thirty.
  auto fits = [&](int64_t s4) {
    if (s4 < 1 || s4 > paddingMax(mtu) || s4 % 16 == 0) return false;
    ObfuscationSet moved = set;
    moved.S[3] = static_cast<uint32_t>(s4);
    return !isTransportSize(moved, mtu, kHandshakeBase[0] + moved.S[0]) &&
           !isTransportSize(moved, mtu, kHandshakeBase[1] + moved.S[1]);
  };
  for (int64_t step = 0, s4 = set.S[3]; step <= 31 && s4 != 0; step++) {
    if (fits(s4 - step) || fits(s4 + step)) {
      set.S[3] = static_cast<uint32_t>(fits(s4 - step) ? s4 - step : s4 + step);
      break;
    }
  }
  moveOffTransportSizes(set, mtu, 2);
}
