// Client limits at work: setting and showing them (`limit`), and enforcement (`enforce`, the
// web sampler's tick), which disables clients whose expiry or quota has come and brings back
// those a monthly quota disabled once a new month has begun.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/registry.h"
#include "state/stats.h"

// What a `limit` command or a POST .../limits asks to change; unset parts stay as they are.
struct LimitChange {
  bool SetExpiry = false;
  int64_t ExpiresAt = 0;  // 0 clears
  bool SetQuota = false;
  int64_t QuotaBytes = 0;  // 0 clears
  std::string Period;      // "total" or "month"; empty leaves it ("total" for a new quota)
  bool SetThenRate = false;
  int64_t ThenRate = 0;  // bits per second once the quota is used; 0: disable then
};

// The options of `limit <id> ...` after the ID; dies quoting a bad option or value.
LimitChange parseLimitArgs(const std::vector<std::string>& args, int64_t now);
// The limit that applies to c now ("expiry", "quota" or ""), from its stored totals.
std::string limitInForce(const Client& c);

// Applies the change to client id and saves it; a limit already reached disables the client
// at once. Returns the client as saved. Requires: run as an operation (operation.h).
Client setClientLimits(const Config& c, int64_t id, const LimitChange& change);
// Whether any client has a limit or was disabled by one: else enforcement has nothing to do.
bool anyLimits(const std::vector<Client>& list);
// `limit <id> [options]`: shows the limits and usage, or changes them and shows the result.
// Requires: run as an operation.
void limitClient(const Config& c, const std::vector<std::string>& args);

// Disables every ACTIVE client whose limit has come, marking why in DisabledBy, and enables
// the clients a monthly quota disabled in an earlier month; only the client onlyID when it is
// not -1. totals are the stored totals, read after the operation began; nullptr when the
// statistics file cannot be read, which leaves every quota as it is, with a warning. Returns
// one line per change ("Client 3 (phone): ACTIVE → DISABLED (expired)").
// Requires: run as an operation.
std::vector<std::string> enforceLimits(const Config& c,
                                             const std::map<std::string, StatRecord>* totals,
                                             int64_t now, int64_t onlyID = -1);
// enforceLimits with the totals stored now. Requires: run as an operation.
std::vector<std::string> enforceStored(const Config& c, int64_t now, int64_t onlyID = -1);
// `enforce`: as an operation of its own, samples the live counters, enforces, and prints the
// change lines and nothing else. Does nothing before the server is initialised.
void enforceCommand();
// The web sampler's enforcement after a sample, as an operation of its own: it waits for the
// operation in progress like any change, and then reads the totals, so that a reset or an
// enable made while the sample was read is seen. The change lines go to the console.
void enforceSampled();
