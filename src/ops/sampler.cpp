#include "ops/sampler.h"

#include <algorithm>
#include <exception>

#include "base/console.h"

namespace {

// Readings that may run side by side. Each is one `awg show dump`: more than a few at once only
// share the processor among themselves, while those that wait join the next one.
const int kMaxReadings = 4;

// Whether the registry is no longer before: a client may have been deleted meanwhile.
bool registryChanged(const std::shared_ptr<const std::vector<Client>>& before) {
  try {
    return loadRegistryShared() != before;
  } catch (const dieError&) {
    return false;  // without a registry to compare with, nothing is known to be deleted
  }
}

}  // namespace

// The peers that the readings running at once may hold between them, as far as the size of the
// last one tells: fewer readings of a large interface run side by side.
const size_t Sampler::kPeersAtOnce = 4000;

struct Sampler::Reading {
  std::string Interface;
  std::condition_variable Changed;  // it finished, or a slot came free while it waits to start
  bool Done = false;
  std::shared_ptr<const LiveSample> Result;
  std::exception_ptr Failure;  // or how it died
};

Sampler::Sampler(CounterReader read, int maxReadings)
    : read_(std::move(read)), maxReadings_(maxReadings) {}

std::shared_ptr<const LiveSample> Sampler::take(const std::string& iface) {
  auto s = std::make_shared<LiveSample>();
  s->Interface = iface;
  std::shared_ptr<const std::vector<Client>> before;
  try {
    before = loadRegistryShared();
  } catch (const dieError&) {
    // Totals are kept also before the registry exists.
  }
  StatsView stored = statsView();
  s->Live = read_(iface);
  s->Stored = foldedStats(s->Live, stored);
  if (before && registryChanged(before)) {
    auto kept = std::make_shared<StatsStore>(*s->Stored);
    dropDeletedStats(before, &kept->Peers);
    s->Stored = std::move(kept);
  }
  return s;
}

int Sampler::allowedReadings() const {
  // A reading holds some 1 KB a peer until its last reader is done with it, and at 10,000 peers
  // one reading at a time serves more requests in all than several sharing the processor.
  size_t n = kPeersAtOnce / std::max<size_t>(lastPeers_, 1);
  return static_cast<int>(std::clamp<size_t>(n, 1, static_cast<size_t>(maxReadings_)));
}

// Runs r with lock released, which must hold mu_ and have counted r in running_.
void Sampler::run(const std::shared_ptr<Reading>& r, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::shared_ptr<const LiveSample> result;
  std::exception_ptr failure;
  try {
    result = take(r->Interface);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  if (result) lastPeers_ = result->Live.size();
  r->Done = true;
  r->Result = std::move(result);
  r->Failure = failure;
  running_--;
  r->Changed.notify_all();
  // One of those waiting for the next reading starts it in the slot this one left.
  if (next_) next_->Changed.notify_one();
}

std::shared_ptr<const LiveSample> Sampler::sample(const std::string& iface) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    std::shared_ptr<Reading> r;
    if (next_ && next_->Interface == iface) {
      r = next_;  // it has not started: it begins after this call
    } else if (running_ < allowedReadings()) {
      r = std::make_shared<Reading>();
      r->Interface = iface;
      running_++;
      run(r, lock);
    } else if (!next_) {
      r = next_ = std::make_shared<Reading>();
      r->Interface = iface;
    } else {
      r = next_;  // of another interface: wait for it to end, then try again
    }
    while (!r->Done) {
      if (r == next_ && running_ < allowedReadings()) {
        next_ = nullptr;
        running_++;
        run(r, lock);
        break;
      }
      r->Changed.wait(lock);
    }
    if (r->Interface != iface) continue;
    if (r->Failure) std::rethrow_exception(r->Failure);
    return r->Result;
  }
}

std::shared_ptr<const LiveSample> sampleShared(const std::string& iface) {
  static Sampler shared(peerStats, kMaxReadings);
  return shared.sample(iface);
}
