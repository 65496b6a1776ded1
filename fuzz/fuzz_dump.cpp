// The output of `awg show IFACE dump`, and the totals folded from its counters.
#include "fuzz.h"
#include "state/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, PeerStat> peers = parseDump(fuzzText(data, size));
  for (const auto& [key, p] : peers) {
    FUZZ_CHECK(key == p.PublicKey && !key.empty());
    FUZZ_CHECK(p.Endpoint != "(none)");
    p.Online(1700000000);
    accumulate(p.TransferRx, p.TransferTx, p.LatestHandshake);
  }
  return 0;
}
