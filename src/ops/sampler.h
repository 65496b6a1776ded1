// The live sample that every reader of live data in the web server shares: the status, the
// client list, the metrics and the sampler tick. Each caller gets a sample whose reading of the
// counters started after it asked, so nobody is handed data older than its request. A caller
// joins a reading that has not started yet, or starts its own when fewer than a few run; one
// reading serves every caller that joined it, and its counters are folded into the stored
// totals at most once, however many requests read it (sampleStats says when it is kept).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "state/registry.h"
#include "state/sharelinks.h"
#include "state/stats.h"

struct LiveSample {
  std::string Interface;
  std::map<std::string, PeerStat> Live;     // the interface's peers; empty while it is down
  std::shared_ptr<const StatsStore> Stored;  // the stored totals as this reading makes them
  const std::map<std::string, StatRecord>& totals() const { return Stored->Peers; }
  // The body of GET /api/clients for this sample, made by its first reader: BodyRegistry is
  // the registry it shows, BodyNetwork6 the IPv6 network its addresses are in, BodyTag its
  // validator, BodyGzip its compressed form (null until a reader that takes gzip asks for it).
  // BodyMu guards them all.
  mutable std::mutex BodyMu;
  mutable std::shared_ptr<const std::vector<Client>> BodyRegistry;
  mutable std::string BodyNetwork6;
  mutable std::shared_ptr<const ShareLinks> BodyShares;  // the share links its marks count
  mutable std::shared_ptr<const std::string> Body;
  mutable std::string BodyTag;
  mutable std::shared_ptr<const std::string> BodyGzip;
};

// Reads the live counters of one interface; in the web server, peerStats.
using CounterReader = std::function<std::map<std::string, PeerStat>(const std::string& iface)>;

class Sampler {
 public:
  // At most maxReadings readings of the counters run at once, and fewer when the last reading
  // found more than kPeersAtOnce / maxReadings peers: never more than one per kPeersAtOnce.
  Sampler(CounterReader read, int maxReadings);
  static const size_t kPeersAtOnce;
  // A sample of iface whose reading began after the call. Dies as the sample died.
  std::shared_ptr<const LiveSample> sample(const std::string& iface);

 private:
  struct Reading;
  void run(const std::shared_ptr<Reading>& r, std::unique_lock<std::mutex>& lock);
  int allowedReadings() const;  // Requires: mu_ held
  std::shared_ptr<const LiveSample> take(const std::string& iface);

  CounterReader read_;
  int maxReadings_;
  std::mutex mu_;  // guards running_, next_ and every Reading's Done, Result and Failure
  int running_ = 0;
  size_t lastPeers_ = 0;  // the peers of the last reading that ended; 0 before the first
  std::shared_ptr<Reading> next_;  // the reading that callers join until it starts; or none
};

// The web server's sampler, over `awg show IFACE dump`.
std::shared_ptr<const LiveSample> sampleShared(const std::string& iface);
