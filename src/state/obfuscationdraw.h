// Fresh obfuscation parameters for a new server or a change of protocol, drawn from the
// secure random source; every set drawn passes checkObfuscationSet for its MTU.
#pragma once

#include <cstdint>
#include <functional>

#include "state/obfuscation.h"

// A source of uniform 32-bit values; randUint32 unless a test injects another.
using RandSource = std::function<uint32_t()>;

// lo..hi inclusive. Requires: lo <= hi.
uint32_t drawBetween(uint32_t lo, uint32_t hi, const RandSource& src);

// A fresh set of version (1 or 2) for the tunnel MTU mtu, without signature packets.
// Both: Jc 4..12, Jmin 8..32, Jmax max(Jmin + 32, 80)..200, S1 and S2 15..150 with S2 never
// S1 + 56. 1.0: four different headers in 5..2147483646. 2.0: S3 15..150; S4 1..31 and
// never a multiple of 16, as long as the interface MTU stays at least 576; four headers as
// ranges of 65536 to 2^28 values each, disjoint, clear of WireGuard's types 1..4, in random
// order. Requires: 576 <= mtu <= 9000.
ObfuscationSet drawObfuscation(int version, int64_t mtu, const RandSource& src);

// For a 2.0 set whose S1 and S2 were typed rather than drawn: moves the drawn S4 and then S3
// to the nearest values at which no transport packet has a handshake message's size, keeping
// S1 and S2 (see transportClash). A 1.0 set is left as it is.
void fitDrawnPaddings(ObfuscationSet& set, int64_t mtu);
