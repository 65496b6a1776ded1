#include "web/monitoring.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>

#include "base/console.h"
#include "base/paths.h"
#include "base/text.h"
#include "host/awg.h"
#include "ops/client.h"
#include "ops/sampler.h"
#include "state/config.h"
#include "state/limit.h"
#include "state/registry.h"
#include "state/settings.h"
#include "state/stats.h"
#include "web/metrics.h"
#include "web/reply.h"

namespace {

// Scrapes that failed since this server started.
std::atomic<int64_t> scrapeErrors{0};

// One scrape: the same sample as GET /api/clients, so the totals of the two agree.
std::string scrape() {
  MetricsInput in;
  in.Version = AWG_CORVANE_VERSION;
  in.Now = nowUnix();
  in.ScrapeErrors = scrapeErrors.load();
  if (!serverInitialized()) return metricsText(in);
  Config c = loadConfig();
  in.Interface = c.Interface;
  in.Protocol = configVersion(c) == 2 ? "2.0" : "1.0";
  in.InterfaceUp = awgIfaceUp(c.Interface);
  in.Clients = *loadRegistryShared();
  std::shared_ptr<const LiveSample> sample = sampleShared(c.Interface);
  in.Live = sample->Live;
  in.Totals = sample->totals();
  return metricsText(in);
}

void handleMetrics(const Request&, Reply& rep) {
  rep.setHeader("Cache-Control", "no-store");
  try {
    rep.Body = scrape();
    rep.Status = 200;
    rep.setHeader("Content-Type", kMetricsContentType);
  } catch (const dieError& e) {
    scrapeErrors++;
    rep.Status = 500;
    rep.setHeader("Content-Type", "text/plain; charset=utf-8");
    rep.Body = "scrape failed: " + e.Msg + "\n";
  }
}

int daysOf(const Request& req) {
  auto it = req.Query.find("days");
  return parseHistoryDays(it == req.Query.end() ? "" : it->second);
}

void handleServerHistory(const Request& req, Reply& rep) {
  int days = daysOf(req);
  writeJSONText(rep, 200, historyJSON(loadHistory("", days, nowUnix())));
}

void handleClientHistory(const Request& req, Reply& rep) {
  int days = daysOf(req);
  Client c = clientByID(req.ID);
  writeJSONText(rep, 200, historyJSON(loadHistory(c.PublicKey, days, nowUnix())));
}

}  // namespace

void registerMonitoring(Router& r) {
  r.handle("GET", "/metrics", handleMetrics);
  r.handle("GET", "/api/history", h(handleServerHistory));
  r.handle("GET", "/api/clients/{id}/history", h(handleClientHistory));
}

int parseHistoryDays(const std::string& text) {
  if (text.empty()) return 30;
  int64_t n = 0;
  if (!parseInt64(text, n) || n < 1 || n > kHistoryDays)
    die("Invalid days: expected 1 to %d, got %s", kHistoryDays, quote(text).c_str());
  return static_cast<int>(n);
}

std::string historyJSON(const std::vector<HistoryDay>& days) {
  std::string out = "{\"days\":[";
  for (size_t i = 0; i < days.size(); i++) {
    if (i) out += ',';
    out += "{\"date\":\"" + days[i].Date + "\",\"rx\":" + std::to_string(days[i].Rx) +
           ",\"tx\":" + std::to_string(days[i].Tx) + "}";
  }
  out += "]}\n";
  return out;
}

std::string historyTableText(const std::vector<HistoryDay>& days) {
  std::string out = format("%-10s  %12s  %12s\n", "DATE", "RECEIVED", "SENT");
  int64_t rx = 0, tx = 0;
  for (const HistoryDay& d : days) {
    out += format("%-10s  %12s  %12s\n", d.Date.c_str(), formatSize(d.Rx, true).c_str(),
                  formatSize(d.Tx, true).c_str());
    rx = saturatingAdd(rx, d.Rx);
    tx = saturatingAdd(tx, d.Tx);
  }
  out += format("%-10s  %12s  %12s\n", "TOTAL", formatSize(rx, true).c_str(), formatSize(tx, true).c_str());
  return out;
}

void historyCommand(const std::vector<std::string>& args) {
  std::string id, days;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--days") {
      if (i + 1 == args.size()) die("Invalid days: missing value after --days");
      days = args[++i];
    } else if (id.empty()) {
      id = args[i];
    } else {
      die("Unexpected argument: %s", quote(args[i]).c_str());
    }
  }
  int n = parseHistoryDays(days);
  std::string key;
  if (!id.empty()) key = clientByID(id).PublicKey;
  writeOutput(historyTableText(loadHistory(key, n, nowUnix())));
}
