// The Prometheus text exposition format (version 0.0.4) of the interface and its clients:
// the per-peer families that WireGuard exporters publish, so their dashboards read this
// server unchanged, and the tool's own families under "awg_corvane_".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "state/registry.h"
#include "state/stats.h"

// What one scrape saw. Live holds the interface's peers (empty while it is down), Totals the
// stored totals as the same sample left them.
struct MetricsInput {
  std::string Interface;
  bool InterfaceUp = false;
  std::vector<Client> Clients;
  std::map<std::string, PeerStat> Live;
  std::map<std::string, StatRecord> Totals;
  int64_t ScrapeErrors = 0;
  std::string Version;
  std::string Protocol;  // the AmneziaWG protocol the server speaks: "1.0" or "2.0"
  int64_t Now = 0;  // Unix seconds, for the online state
};

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string escapeLabelValue(const std::string& v);
// HELP text escaped: backslash and line feed.
std::string escapeHelp(const std::string& v);

// The whole exposition, one family after another, each with its HELP and TYPE lines.
std::string metricsText(const MetricsInput& in);

// The content type of that text.
extern const char kMetricsContentType[];
