#include "ops/enforce.h"

#include <cstdio>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/util.h"
#include "host/awg.h"
#include "ops/operation.h"
#include "state/clientsettings.h"
#include "state/limit.h"
#include "state/network6.h"
#include "state/registry.h"
#include "state/sharelinks.h"

namespace {

Client& findOrDie(std::vector<Client>& list, int64_t id) {
  Client* cl = findClient(list, id);
  if (cl == nullptr) die("Client with ID %lld not found", static_cast<long long>(id));
  return *cl;
}

const StatRecord* totalsOf(const std::map<std::string, StatRecord>& totals, const Client& c) {
  auto it = totals.find(c.PublicKey);
  return it == totals.end() ? nullptr : &it->second;
}

// c's stored totals, its month recorded first when its quota is monthly and the totals have
// none (a quota given by hand, a statistics file started afresh or written by an older
// version): kept holds them then.
const StatRecord* usageOf(const Client& c, const std::map<std::string, StatRecord>& totals,
                          StatRecord& kept) {
  const StatRecord* rec = totalsOf(totals, c);
  if (c.QuotaPeriod != "month" || (rec != nullptr && rec->MonthStart != 0)) return rec;
  kept = keepMonthStats(c.PublicKey, true, 0, 0);
  return kept.PublicKey.empty() ? rec : &kept;
}

// The value after an option; dies naming the option when there is none.
const std::string& optionValue(const std::vector<std::string>& args, size_t& i, const char* hint) {
  if (i + 1 >= args.size()) die("%s requires a value (%s)", args[i].c_str(), hint);
  return args[++i];
}

void applyChange(Client& cl, const LimitChange& ch) {
  if (ch.SetExpiry) cl.ExpiresAt = ch.ExpiresAt;
  if (ch.SetQuota) cl.QuotaBytes = ch.QuotaBytes;
  if (ch.SetThenRate) cl.ThenRate = ch.ThenRate;
  if (cl.QuotaBytes == 0) {
    if (!ch.Period.empty()) die("A quota period needs a quota: give one with --quota SIZE");
    if (ch.SetThenRate && ch.ThenRate > 0)
      die("A rate after the quota needs a quota: give one with --quota SIZE");
    cl.QuotaPeriod.clear();
    cl.ThenRate = 0;  // it went with the quota
    return;
  }
  if (!ch.Period.empty())
    cl.QuotaPeriod = ch.Period;
  else if (cl.QuotaPeriod.empty())
    cl.QuotaPeriod = "total";
}

long long idOf(const Client& c) { return static_cast<long long>(c.ID); }

// Whether the month of rec, a record that was read, has ended. A disabled client's month stops
// with the month it was disabled in, as its peer moves nothing more; without a record or a
// month the end is unknown, and the client stays disabled rather than come back early.
bool monthEnded(const StatRecord* rec, int64_t now) {
  return rec != nullptr && rec->MonthStart != 0 && rec->MonthStart < monthStart(now);
}

// Said once per enforcement that has quotas to look at and no totals to measure them with.
void warnQuotasSkipped(const std::vector<Client>& list, int64_t onlyID) {
  for (const Client& cl : list) {
    if (onlyID >= 0 && cl.ID != onlyID) continue;
    if (cl.QuotaBytes != 0 || cl.DisabledBy == "quota") {
      warn("Quotas are not enforced: the stats file cannot be read");
      return;
    }
  }
}

// The throttling of cl by its used quota, set or lifted as reason says; true when that was
// all there was to do for it. A client the quota disabled before it had a then-rate comes
// back, slowed: on receives it.
bool throttle(Client& cl, const std::string& reason, std::vector<std::string>& lines,
              std::vector<const Client*>& on) {
  bool slow = throttledBy(cl, reason);
  if (slow && cl.IsEnabled == "DISABLED" && cl.DisabledBy == "quota") {
    cl.IsEnabled = "ACTIVE";
    cl.DisabledBy.clear();
    cl.ThrottledBy = "quota";
    on.push_back(&cl);
    lines.push_back(format("Client %lld (%s): DISABLED → ACTIVE (slowed to %s)", idOf(cl),
                           cl.Name.c_str(), formatRate(cl.ThenRate).c_str()));
    return true;
  }
  if (cl.IsEnabled != "ACTIVE") return false;
  if (slow && cl.ThrottledBy.empty()) {
    cl.ThrottledBy = "quota";
    lines.push_back(format("Client %lld (%s): slowed to %s (quota used up)", idOf(cl),
                           cl.Name.c_str(), formatRate(cl.ThenRate).c_str()));
    return true;
  }
  if (!slow && reason.empty() && !cl.ThrottledBy.empty()) {
    cl.ThrottledBy.clear();
    lines.push_back(format("Client %lld (%s): speed restored (quota no longer used up)", idOf(cl),
                           cl.Name.c_str()));
    return true;
  }
  return slow;
}

}  // namespace

LimitChange parseLimitArgs(const std::vector<std::string>& args, int64_t now) {
  LimitChange ch;
  bool noExpiry = false, noQuota = false;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    std::string err;
    if (a == "--expires") {
      const std::string& v = optionValue(args, i, "a date such as 2027-01-31, or 30d");
      if (!parseWhen(v, now, ch.ExpiresAt, err))
        die("Invalid --expires value %s: %s", quote(v).c_str(), err.c_str());
      ch.SetExpiry = true;
    } else if (a == "--quota") {
      const std::string& v = optionValue(args, i, "a size such as 100GB");
      if (!parseSize(v, ch.QuotaBytes, err))
        die("Invalid --quota value %s: %s", quote(v).c_str(), err.c_str());
      ch.SetQuota = true;
    } else if (a == "--monthly" || a == "--total") {
      std::string period = a == "--monthly" ? "month" : "total";
      if (!ch.Period.empty() && ch.Period != period) die("--monthly and --total exclude each other");
      ch.Period = period;
    } else if (a == "--then-rate") {
      const std::string& v = optionValue(args, i, "a rate such as 1mbit, or off");
      ch.SetThenRate = true;
      if (v != "off" && !parseRate(v, ch.ThenRate, err, "--then-rate")) die("%s", err.c_str());
      if (v == "off") ch.ThenRate = 0;
    } else if (a == "--no-expiry") {
      noExpiry = true;
    } else if (a == "--no-quota") {
      noQuota = true;
    } else {
      die("Unknown limit option: %s", a.c_str());
    }
  }
  if (noExpiry && ch.SetExpiry) die("--expires and --no-expiry exclude each other");
  if (noQuota && (ch.SetQuota || !ch.Period.empty()))
    die("--no-quota excludes --quota, --monthly and --total");
  if (noQuota && ch.SetThenRate && ch.ThenRate > 0) die("--no-quota excludes --then-rate");
  if (noExpiry) ch.SetExpiry = true, ch.ExpiresAt = 0;
  if (noQuota) ch.SetQuota = true, ch.QuotaBytes = 0;
  return ch;
}

std::string limitInForce(const Client& c) {
  if (c.ExpiresAt == 0 && c.QuotaBytes == 0) return "";
  int64_t now = nowUnix();
  auto totals = sampleStats({});  // the stored totals, written by no one
  StatRecord kept;
  std::string reason = limitReached(c, quotaUsed(c, usageOf(c, totals, kept), now), now);
  return throttledBy(c, reason) ? "" : reason;  // such a client is slowed, not cut off
}

Client setClientLimits(const Config& c, int64_t id, const LimitChange& change) {
  std::vector<Client> list = loadRegistry();
  Client& cl = findOrDie(list, id);
  applyChange(cl, change);
  std::map<std::string, PeerStat> live;
  std::map<std::string, StatRecord> totals = sampleInterface(c.Interface, live);
  auto p = live.find(cl.PublicKey);
  int64_t rx = p == live.end() ? 0 : p->second.TransferRx;
  int64_t tx = p == live.end() ? 0 : p->second.TransferTx;
  // A monthly quota counts from the month's traffic, kept from now on.
  keepMonthStats(cl.PublicKey, cl.QuotaPeriod == "month", rx, tx);
  saveRegistry(list);
  info("Client %lld (%s): limits updated", idOf(cl), cl.Name.c_str());
  // A client its quota disabled comes back, slowed, once it has a rate for after the quota.
  if (cl.IsEnabled == "ACTIVE" || cl.DisabledBy == "quota") {
    for (const std::string& line : enforceStored(c, nowUnix(), id)) info("%s", line.c_str());
  }
  list = loadRegistry();
  return findOrDie(list, id);
}

bool anyLimits(const std::vector<Client>& list) {
  for (const Client& cl : list)
    if (cl.ExpiresAt != 0 || cl.QuotaBytes != 0 || !cl.DisabledBy.empty() ||
        !cl.ThrottledBy.empty())
      return true;
  return false;
}

void limitClient(const Config& c, const std::vector<std::string>& args) {
  int64_t id = parseID(args);
  Client cl;
  if (args.size() > 1) {
    cl = setClientLimits(c, id, parseLimitArgs(args, nowUnix()));
    if (cl.IsEnabled == "DISABLED" && !cl.DisabledBy.empty() && limitInForce(cl).empty())
      info("Client %lld (%s) stays DISABLED until 'enable %lld'", idOf(cl), cl.Name.c_str(),
           idOf(cl));
  } else {
    std::vector<Client> list = loadRegistry();
    cl = findOrDie(list, id);
  }
  int64_t now = nowUnix();
  std::map<std::string, PeerStat> live;
  auto totals = sampleInterface(c.Interface, live);
  StatRecord kept;
  std::string text = limitsText(cl, quotaUsed(cl, usageOf(cl, totals, kept), now), now);
  writeOutput(text);
}

std::vector<std::string> enforceLimits(const Config& c,
                                             const std::map<std::string, StatRecord>* totals,
                                             int64_t now, int64_t onlyID) {
  // Most runs find no client with a limit: then there is nothing to copy or look at.
  std::shared_ptr<const std::vector<Client>> loaded = loadRegistryShared();
  if (!anyLimits(*loaded)) return {};
  std::vector<Client> list = *loaded;
  std::vector<const Client*> off, on;
  std::vector<std::string> lines;
  if (!totals) warnQuotasSkipped(list, onlyID);
  for (Client& cl : list) {
    if (onlyID >= 0 && cl.ID != onlyID) continue;
    // Without totals no quota is measured: only an expiry can be reached.
    StatRecord kept;
    const StatRecord* rec = totals ? usageOf(cl, *totals, kept) : nullptr;
    std::string reason = limitReached(cl, quotaUsed(cl, rec, now), now);
    if (throttle(cl, reason, lines, on)) continue;
    if (cl.IsEnabled == "ACTIVE" && !reason.empty()) {
      cl.IsEnabled = "DISABLED";
      cl.DisabledBy = reason;
      cl.ThrottledBy.clear();
      off.push_back(&cl);
      lines.push_back(format("Client %lld (%s): ACTIVE → DISABLED (%s)", idOf(cl), cl.Name.c_str(),
                             reason == "expiry" ? "expired" : "quota used up"));
    } else if (cl.IsEnabled == "DISABLED" && cl.DisabledBy == "quota" &&
               cl.QuotaPeriod == "month" && reason.empty() && monthEnded(rec, now)) {
      cl.IsEnabled = "ACTIVE";
      cl.DisabledBy.clear();
      on.push_back(&cl);
      lines.push_back(format("Client %lld (%s): DISABLED → ACTIVE (new month)", idOf(cl),
                             cl.Name.c_str()));
    }
  }
  if (lines.empty()) return lines;
  // Off the live interface before the registry says so: a removal that fails ends the
  // enforcement with the clients still ACTIVE, so the next tick tries again.
  for (const Client* cl : off) awgPeerRemove(c.Interface, cl->PublicKey);
  saveRegistry(list);
  for (const Client* cl : off) revokeClientShares(cl->ID);
  for (const Client* cl : on) {
    countFromZero(cl->PublicKey);
    awgPeerAdd(c.Interface, cl->PublicKey, cl->PSKKey, cl->IP, clientAddress6(c.Network6, cl->IP));
  }
  confRebuild(c, list);
  return lines;
}

namespace {

// Enforcement as an operation, with what is printed but its change lines held back. sample: the
// live counters are counted first, as the web sampler has just done before it calls.
void enforceOperation(bool sample) {
  std::vector<std::string> lines;
  {
    QuietInfo quiet;
    runOperation(kLimitSteps, [&](const Prepared& p) {
      std::map<std::string, PeerStat> live;
      if (sample) sampleInterface(p.Cfg.Interface, live);
      lines = enforceStored(p.Cfg, nowUnix());
    });
  }
  for (const std::string& line : lines) info("%s", line.c_str());
}

}  // namespace

std::vector<std::string> enforceStored(const Config& c, int64_t now, int64_t onlyID) {
  std::shared_ptr<const StatsStore> stored = storedStats();
  return enforceLimits(c, stored ? &stored->Peers : nullptr, now, onlyID);
}

void enforceCommand() {
  if (fileExists(configFile)) enforceOperation(true);
}

void enforceSampled() { enforceOperation(false); }
