// awg_stats.json: any text is either refused or read, and what was read is written and
// read back unchanged.
#include "fuzz.h"
#include "state/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StatsStore s;
  if (!parseStats(fuzzText(data, size), s)) {
    FUZZ_CHECK(s.Peers.empty());
    return 0;
  }
  StatsStore again;
  FUZZ_CHECK(parseStats(statsJSON(s), again));
  FUZZ_CHECK(again.Peers == s.Peers);
  return 0;
}
