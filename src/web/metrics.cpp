#include "web/metrics.h"

#include <string_view>
#include <tuple>
#include <unordered_map>

#include "state/limit.h"

const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string escapeLabelValue(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string escapeHelp(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// Writes families in order; a family's samples follow its HELP and TYPE lines.
class Exposition {
 public:
  void family(const char* name, const char* type, const char* help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += escapeHelp(help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void sample(const Labels& labels, int64_t value) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      for (size_t i = 0; i < labels.size(); i++) {
        if (i) out_ += ',';
        out_ += labels[i].first;
        out_ += "=\"";
        out_ += escapeLabelValue(labels[i].second);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  const char* name_ = "";
};

// The peers of the interface with the labels the WireGuard exporters give them; a peer that
// no client has keeps an empty friendly_name.
void peerFamilies(Exposition& e, const MetricsInput& in) {
  std::unordered_map<std::string_view, const Client*> byKey;
  for (const Client& c : in.Clients) byKey[c.PublicKey] = &c;
  auto labels = [&](const PeerStat& p) {
    auto it = byKey.find(p.PublicKey);
    return Labels{{"interface", in.Interface},
                  {"public_key", p.PublicKey},
                  {"allowed_ips", p.AllowedIPs},
                  {"friendly_name", it == byKey.end() ? std::string() : it->second->Name}};
  };
  e.family("wireguard_sent_bytes_total", "counter", "Bytes sent to the peer");
  for (const auto& [key, p] : in.Live) e.sample(labels(p), p.TransferTx);
  e.family("wireguard_received_bytes_total", "counter", "Bytes received from the peer");
  for (const auto& [key, p] : in.Live) e.sample(labels(p), p.TransferRx);
  e.family("wireguard_latest_handshake_seconds", "gauge",
           "UNIX timestamp seconds of the last handshake");
  for (const auto& [key, p] : in.Live) e.sample(labels(p), p.LatestHandshake);
}

void clientFamilies(Exposition& e, const MetricsInput& in) {
  auto labels = [](const Client& c) {
    return Labels{{"id", std::to_string(c.ID)}, {"name", c.Name}};
  };
  auto quotaLabels = [](const Client& c) {
    return Labels{{"id", std::to_string(c.ID)}, {"name", c.Name}, {"period", c.QuotaPeriod}};
  };
  auto total = [&](const Client& c) -> const StatRecord* {
    auto it = in.Totals.find(c.PublicKey);
    return it == in.Totals.end() ? nullptr : &it->second;
  };
  e.family("awg_corvane_client_received_bytes_total", "counter",
           "Bytes received from the client since its statistics began, across interface restarts");
  for (const Client& c : in.Clients) e.sample(labels(c), total(c) ? total(c)->TotalRx : 0);
  e.family("awg_corvane_client_sent_bytes_total", "counter",
           "Bytes sent to the client since its statistics began, across interface restarts");
  for (const Client& c : in.Clients) e.sample(labels(c), total(c) ? total(c)->TotalTx : 0);
  e.family("awg_corvane_client_online", "gauge",
           "1 when the client's latest handshake is recent enough to count as online");
  for (const Client& c : in.Clients) {
    auto it = in.Live.find(c.PublicKey);
    e.sample(labels(c), it != in.Live.end() && it->second.Online(in.Now) ? 1 : 0);
  }
  e.family("awg_corvane_client_enabled", "gauge", "1 when the client is ACTIVE");
  for (const Client& c : in.Clients) e.sample(labels(c), c.IsEnabled == "ACTIVE" ? 1 : 0);
  // The limits, for the clients that have them.
  e.family("awg_corvane_client_quota_bytes", "gauge",
           "The client's data quota, received plus sent, per its period");
  for (const Client& c : in.Clients)
    if (c.QuotaBytes > 0) e.sample(quotaLabels(c), c.QuotaBytes);
  e.family("awg_corvane_client_quota_used_bytes", "gauge",
           "Traffic counted against the client's quota in its current period");
  for (const Client& c : in.Clients)
    if (c.QuotaBytes > 0) e.sample(quotaLabels(c), quotaUsed(c, total(c), in.Now));
  e.family("awg_corvane_client_expiry_timestamp_seconds", "gauge",
           "When the client's access ends, in Unix seconds");
  for (const Client& c : in.Clients)
    if (c.ExpiresAt > 0) e.sample(labels(c), c.ExpiresAt);
  // The speed limits, for the clients that have them.
  const std::tuple<const char*, const char*, int64_t Client::*> rates[] = {
      {"awg_corvane_client_rate_down_bits_per_second", "The speed limit of traffic to the client",
       &Client::RateDown},
      {"awg_corvane_client_rate_up_bits_per_second", "The speed limit of traffic from the client",
       &Client::RateUp}};
  for (const auto& [name, help, rate] : rates) {
    e.family(name, "gauge", help);
    for (const Client& c : in.Clients)
      if (c.*rate > 0) e.sample(labels(c), c.*rate);
  }
}

void serverFamilies(Exposition& e, const MetricsInput& in) {
  int64_t active = 0, disabled = 0;
  for (const Client& c : in.Clients) (c.IsEnabled == "ACTIVE" ? active : disabled)++;
  e.family("awg_corvane_clients", "gauge", "Registered clients by state");
  e.sample({{"state", "ACTIVE"}}, active);
  e.sample({{"state", "DISABLED"}}, disabled);
  e.family("awg_corvane_interface_up", "gauge", "1 when the AmneziaWG interface is up");
  e.sample({{"interface", in.Interface}}, in.InterfaceUp ? 1 : 0);
  e.family("awg_corvane_scrape_errors_total", "counter",
           "Scrapes of this server that failed since it started");
  e.sample({}, in.ScrapeErrors);
  e.family("awg_corvane_build_info", "gauge",
           "The running version of awg_corvane and the AmneziaWG protocol its server speaks");
  e.sample({{"protocol", in.Protocol}, {"version", in.Version}}, 1);
}

}  // namespace

std::string metricsText(const MetricsInput& in) {
  Exposition e;
  peerFamilies(e, in);
  clientFamilies(e, in);
  serverFamilies(e, in);
  return e.take();
}
