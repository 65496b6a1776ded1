#include "ops/sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/console.h"
#include "test_support.h"

namespace {

const char kPeer[] = "P=";

// Counter readings that the test lets finish: readings are numbered as they begin, and each
// waits until released. Reading n reads Rx[n] for the one peer, 100 * n unless set.
struct HeldReadings {
  std::mutex Mu;
  std::condition_variable Changed;
  int Started = 0;
  std::set<int> Released;
  bool ReleaseAll = false;
  std::map<int, int64_t> Rx;
  std::set<int> Dies;  // readings that die instead
  size_t Others = 0;    // peers read beside the one, with no traffic

  std::map<std::string, PeerStat> read(const std::string&) {
    std::unique_lock<std::mutex> lock(Mu);
    int n = ++Started;
    Changed.notify_all();
    Changed.wait(lock, [&] { return ReleaseAll || Released.count(n); });
    if (Dies.count(n)) die("reading %d failed", n);
    int64_t rx = Rx.count(n) ? Rx[n] : 100 * n;
    std::map<std::string, PeerStat> live{{kPeer, livePeer(kPeer, rx, 0)}};
    for (size_t i = 0; i < Others; i++) {
      std::string pub = "other" + std::to_string(i);
      live[pub] = livePeer(pub, 0, 0);
    }
    return live;
  }
  CounterReader reader() {
    return [this](const std::string& iface) { return read(iface); };
  }
  int started() {
    std::lock_guard<std::mutex> lock(Mu);
    return Started;
  }
  void waitStarted(int n) {
    std::unique_lock<std::mutex> lock(Mu);
    Changed.wait(lock, [&] { return Started >= n; });
  }
  void release(int n) {
    std::lock_guard<std::mutex> lock(Mu);
    Released.insert(n);
    Changed.notify_all();
  }
  void releaseAll() {
    std::lock_guard<std::mutex> lock(Mu);
    ReleaseAll = true;
    Changed.notify_all();
  }
};

// Which reading a sample came from, when readings read 100 * their number.
int readingOf(const std::shared_ptr<const LiveSample>& s) {
  return static_cast<int>(s->Live.at(kPeer).TransferRx / 100);
}

StatRecord storedTotals(const std::string& pub) {
  StatsStore s;
  EXPECT_TRUE(parseStats(slurp(statsFile), s));
  return s.Peers[pub];
}

// A caller of the sampler on its own thread, and the number of readings begun when it called.
struct Caller {
  int StartedBefore = 0;
  std::shared_ptr<const LiveSample> Got;
  std::thread Thread;
  Caller(Sampler& s, HeldReadings& r) : StartedBefore(r.started()) {
    Thread = std::thread([this, &s] { Got = s.sample("awg0"); });
  }
};

// The web server's samples, so die() throws as it does there.
struct SamplerTest : ::testing::Test {
  ScopedProgramDir Prog;
  WebModeOn Web;
  HeldReadings Readings;
  void SetUp() override { std::filesystem::create_directories(dataDir); }
  void TearDown() override { Readings.releaseAll(); }
};

// A caller that finds a free slot starts its own reading at once; those that find none join
// the one that starts next and share it; nobody gets a reading that began before its call.
TEST_F(SamplerTest, CallersStartOrJoinAReadingThatBeginsAfterThem) {
  Sampler sampler(Readings.reader(), 2);
  Caller a(sampler, Readings);
  Readings.waitStarted(1);
  Caller b(sampler, Readings);
  Readings.waitStarted(2);
  std::vector<std::unique_ptr<Caller>> late;
  for (int i = 0; i < 4; i++) late.push_back(std::make_unique<Caller>(sampler, Readings));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // they join the next reading
  EXPECT_EQ(Readings.started(), 2) << "no slot is free, so the late callers wait";
  Readings.release(1);
  a.Thread.join();
  Readings.waitStarted(3);
  Readings.release(3);
  for (auto& c : late) c->Thread.join();
  Readings.release(2);
  b.Thread.join();
  EXPECT_EQ(readingOf(a.Got), 1);
  EXPECT_EQ(readingOf(b.Got), 2);
  for (auto& c : late) {
    EXPECT_EQ(readingOf(c->Got), 3);
    EXPECT_EQ(c->Got.get(), late[0]->Got.get()) << "one sample for every caller that joined it";
  }
  EXPECT_EQ(Readings.started(), 3);
}

// The readings that run at once hold their peers until their callers are done: an interface
// whose last reading was large is read by fewer at a time, down to one.
TEST_F(SamplerTest, FewerReadingsRunAtOnceTheMorePeersTheLastOneFound) {
  const size_t budget = Sampler::kPeersAtOnce;
  const struct {
    size_t Peers;
    int AtOnce;
  } cases[] = {{1, 4}, {budget / 4, 4}, {budget / 3, 3}, {budget / 2, 2}, {budget, 1}, {3 * budget, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Peers);
    HeldReadings readings;
    readings.Others = c.Peers - 1;
    readings.releaseAll();
    Sampler sampler(readings.reader(), 4);
    sampler.sample("awg0");  // the last reading's size is known from here on
    {
      std::lock_guard<std::mutex> lock(readings.Mu);
      readings.ReleaseAll = false;
    }
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 5; i++) {
      callers.push_back(std::make_unique<Caller>(sampler, readings));
      if (i < c.AtOnce) readings.waitStarted(2 + i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the others wait for a slot
    EXPECT_EQ(readings.started(), 1 + c.AtOnce);
    readings.releaseAll();
    for (auto& caller : callers) caller->Thread.join();
  }
}

// Many callers with readings that finish in any order: each gets a reading that began after
// its call, and the stored total is every byte counted once.
TEST_F(SamplerTest, UnderLoadEveryCallerIsServedFreshAndTheTotalsStayExact) {
  Sampler sampler(Readings.reader(), 3);
  Readings.releaseAll();
  sampler.sample("awg0");  // reading 1: first sight of the peer at 100
  std::vector<std::thread> ts;
  std::atomic<int> stale{0};
  for (int t = 0; t < 12; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        int before = Readings.started();
        if (readingOf(sampler.sample("awg0")) <= before) stale++;
      }
    });
  }
  for (auto& x : ts) x.join();
  EXPECT_EQ(stale.load(), 0);
  std::shared_ptr<const LiveSample> last = sampler.sample("awg0");
  EXPECT_EQ(last->totals().at(kPeer).TotalRx, last->Live.at(kPeer).TransferRx - 100);
  EXPECT_EQ(storedTotals(kPeer).TotalRx, last->Live.at(kPeer).TransferRx - 100);
}

// Reading 3 begins after reading 2 but reads the counters before it (the later start does
// not mean the later reading). Reading 2 is kept; 3, which overlapped it, is not folded, or its
// lower counter would read as a reset and count its 300 bytes again.
TEST_F(SamplerTest, AReadingThatOverlappedAKeptOneIsShownButNotFolded) {
  Sampler sampler(Readings.reader(), 2);
  Readings.release(1);
  sampler.sample("awg0");  // first sight at 100
  Readings.Rx[2] = 500;
  Readings.Rx[3] = 400;
  Caller a(sampler, Readings);
  Readings.waitStarted(2);
  Caller b(sampler, Readings);
  Readings.waitStarted(3);
  Readings.release(2);
  a.Thread.join();
  Readings.release(3);
  b.Thread.join();
  EXPECT_EQ(a.Got->totals().at(kPeer).TotalRx, 400);
  EXPECT_EQ(b.Got->totals().at(kPeer).TotalRx, 300) << "the totals as its own reading makes them";
  StatRecord kept = storedTotals(kPeer);
  EXPECT_EQ(kept.TotalRx, 400);
  EXPECT_EQ(kept.LastRx, 500);
  Readings.Rx[4] = 650;
  Readings.release(4);
  EXPECT_EQ(sampler.sample("awg0")->totals().at(kPeer).TotalRx, 550);
  EXPECT_EQ(storedTotals(kPeer).TotalRx, 550);
}

// A reading that dies fails every caller that shared it, and the next call reads again.
TEST_F(SamplerTest, AFailedReadingFailsItsCallersOnly) {
  Sampler sampler(Readings.reader(), 1);
  Readings.Dies = {2};
  Caller a(sampler, Readings);
  Readings.waitStarted(1);
  std::string msgs[2];
  std::vector<std::thread> ts;
  for (std::string& m : msgs)
    ts.emplace_back([&] { m = dieMessage([&] { sampler.sample("awg0"); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both join reading 2
  Readings.release(1);
  Readings.release(2);
  for (auto& t : ts) t.join();
  a.Thread.join();
  EXPECT_EQ(readingOf(a.Got), 1);
  for (const std::string& m : msgs) EXPECT_EQ(m, "reading 2 failed");
  Readings.release(3);
  EXPECT_EQ(readingOf(sampler.sample("awg0")), 3);
}

TEST_F(SamplerTest, ANewInterfaceNameIsNeverServedAnotherOnesSample) {
  Sampler sampler(Readings.reader(), 2);
  Readings.releaseAll();
  EXPECT_EQ(sampler.sample("awg0")->Interface, "awg0");
  EXPECT_EQ(sampler.sample("awg1")->Interface, "awg1");
}

// The web server's sampler reads `awg show IFACE dump`.
TEST_F(SamplerTest, TheSharedSamplerReadsTheDump) {
  TempDir bin;
  ScopedPath path(bin.Path);
  writeExecutable(bin.path("awg"),
                  "#!/bin/sh\n"
                  "[ \"$*\" = 'show awg0 dump' ] || exit 1\n"
                  "printf 'priv\\tpub\\t51820\\toff\\n'\n"
                  "printf 'PEER=\\t(none)\\t(none)\\t10.0.0.2/32\\t0\\t7\\t9\\toff\\n'\n");
  std::shared_ptr<const LiveSample> s = sampleShared("awg0");
  EXPECT_EQ(s->Live.at("PEER=").TransferRx, 7);
  EXPECT_EQ(s->totals().count("PEER="), 1u);
}

}  // namespace
