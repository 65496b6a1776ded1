// The cost of the web sampler's reading and fold with a registry and totals of N clients (the
// first argument after the directory, 10,000 unless given), beside its floor: parsing the same
// interface dump alone. The dump is served from memory, so neither side runs awg. Two readings:
// one in which no counter moved since the last (a page polling between two samples of an idle
// server), and one in which every counter moved, whose totals and history are then written.
// Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "benchtime.h"
#include "ops/sampler.h"
#include "state/registry.h"
#include "state/stats.h"

namespace {

int clients = 10000;
const int kRuns = 15;

// A key of the shape awg makes, different from the first characters on as real keys are.
std::string key(int i) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  std::string k;
  for (int n = 0; n < 43; n++) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    k += kDigits[(x >> 58) & 63];
  }
  return k + "=";
}

// The dump of every client's peer, its counters at step.
std::string dumpText(int step) {
  std::string t = "PRIVKEY=\tPUBKEY=\t51820\toff\n";
  for (int i = 0; i < clients; i++)
    t += key(i) + "\tPSK=\t198.51.100.7:4" + std::to_string(i % 10000) + "\t10.8." +
         std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256) + "/32\t" +
         std::to_string(1800000000 + step) + "\t" + std::to_string(1000 * step + i) + "\t" +
         std::to_string(3000 * step + i) + "\t25\n";
  return t;
}

void seedRegistry() {
  std::vector<Client> list;
  for (int i = 0; i < clients; i++) {
    Client c;
    c.ID = i + 1;
    c.Name = "client" + std::to_string(i + 1);
    c.IP = "10.8." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
    c.PublicKey = key(i);
    c.PrivateKey = c.PSKKey = key(i + clients);
    c.IsEnabled = "ACTIVE";
    c.CreatedAt = 1760000000 + i;
    list.push_back(c);
  }
  saveRegistry(list);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/sample-bench";
  if (argc > 2) clients = std::max(1, std::atoi(argv[2]));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  dataDir = dir;
  registryFile = dir + "/awg_clients.json";
  statsFile = dir + "/awg_stats.json";
  seedRegistry();

  int step = 1;
  std::string dump = dumpText(step);
  Sampler sampler([&](const std::string&) { return parseDump(dump); }, 4);
  sampler.sample("awg0");  // every peer seen once: the totals exist from here on
  std::vector<double> parse, unchanged, moved;
  for (int r = 0; r < kRuns; r++) {
    parse.push_back(timeMs([&] { parseDump(dump); }));
    unchanged.push_back(timeMs([&] { sampler.sample("awg0"); }));
    dump = dumpText(++step);
    moved.push_back(timeMs([&] { sampler.sample("awg0"); }));
  }
  std::printf("{\"clients\":%d,\"runs\":%d,\"parse_ms\":%.3f,\"unchanged_ms\":%.3f,\"moved_ms\":%.3f}\n",
              clients, kRuns, medianMs(parse), medianMs(unchanged), medianMs(moved));
  std::filesystem::remove_all(dir);
  return 0;
}
