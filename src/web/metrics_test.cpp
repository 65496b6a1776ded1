#include "web/metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "test_support.h"

namespace {

TEST(Metrics, LabelValuesAndHelpEscaped) {
  struct Case {
    std::string In, Label, Help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
      {"ünïcode", "ünïcode", "ünïcode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.In), c.Label) << c.In;
    EXPECT_EQ(escapeHelp(c.In), c.Help) << c.In;
  }
}

Client client(int64_t id, const std::string& name, const std::string& pub, const char* state) {
  Client c;
  c.ID = id;
  c.Name = name;
  c.PublicKey = pub;
  c.IsEnabled = state;
  return c;
}

PeerStat peer(const std::string& pub, int64_t rx, int64_t tx, int64_t hs) {
  PeerStat p = livePeer(pub, rx, tx, hs);
  p.AllowedIPs = "10.8.0.2/32";
  return p;
}

MetricsInput sampleInput() {
  MetricsInput in;
  in.Interface = "awg0";
  in.InterfaceUp = true;
  in.Version = "1.2.3";
  in.Protocol = "2.0";
  in.Now = 10000;
  in.ScrapeErrors = 2;
  in.Clients = {client(1, "pho\"ne\\\nx", "K1=", "ACTIVE"), client(2, "tab", "K2=", "DISABLED")};
  in.Live = {{"K1=", peer("K1=", 300, 400, 9990)}, {"K9=", peer("K9=", 1, 2, 0)}};
  StatRecord t;
  t.TotalRx = 5000;
  t.TotalTx = 6000;
  in.Totals = {{"K1=", t}};
  return in;
}

bool contains(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

TEST(Metrics, PeerFamiliesAsTheWireGuardExportersWriteThem) {
  std::string t = metricsText(sampleInput());
  for (const char* line : {
           "# TYPE wireguard_sent_bytes_total counter",
           "wireguard_sent_bytes_total{interface=\"awg0\",public_key=\"K1=\",allowed_ips=\"10.8.0.2/32\","
           "friendly_name=\"pho\\\"ne\\\\\\nx\"} 400",
           "# TYPE wireguard_received_bytes_total counter",
           "wireguard_received_bytes_total{interface=\"awg0\",public_key=\"K1=\",allowed_ips=\"10.8.0.2/32\","
           "friendly_name=\"pho\\\"ne\\\\\\nx\"} 300",
           "# TYPE wireguard_latest_handshake_seconds gauge",
           "wireguard_latest_handshake_seconds{interface=\"awg0\",public_key=\"K9=\",allowed_ips=\"10.8.0.2/32\","
           "friendly_name=\"\"} 0",
       })
    EXPECT_TRUE(contains(t, line)) << line << "\n---\n" << t;
}

TEST(Metrics, LimitsOnlyForTheClientsThatHaveThem) {
  MetricsInput in = sampleInput();
  in.Clients[0].QuotaBytes = 100000;
  in.Clients[0].QuotaPeriod = "total";
  in.Clients[1].ExpiresAt = 1800000000;
  std::string t = metricsText(in);
  for (const char* line : {
           "awg_corvane_client_quota_bytes{id=\"1\",name=\"pho\\\"ne\\\\\\nx\",period=\"total\"} 100000",
           "awg_corvane_client_quota_used_bytes{id=\"1\",name=\"pho\\\"ne\\\\\\nx\",period=\"total\"} 11000",
           "awg_corvane_client_expiry_timestamp_seconds{id=\"2\",name=\"tab\"} 1800000000",
       })
    EXPECT_TRUE(contains(t, line)) << line << "\n---\n" << t;
  EXPECT_EQ(t.find("quota_bytes{id=\"2\""), std::string::npos);
  EXPECT_EQ(t.find("expiry_timestamp_seconds{id=\"1\""), std::string::npos);
}

TEST(Metrics, RatesOnlyForTheClientsThatHaveThem) {
  MetricsInput in = sampleInput();
  in.Clients[0].RateDown = 10000000;
  in.Clients[1].RateUp = 500000;
  std::string t = metricsText(in);
  for (const char* line : {
           "# TYPE awg_corvane_client_rate_down_bits_per_second gauge",
           "awg_corvane_client_rate_down_bits_per_second{id=\"1\",name=\"pho\\\"ne\\\\\\nx\"} 10000000",
           "# TYPE awg_corvane_client_rate_up_bits_per_second gauge",
           "awg_corvane_client_rate_up_bits_per_second{id=\"2\",name=\"tab\"} 500000",
       })
    EXPECT_TRUE(contains(t, line)) << line << "\n---\n" << t;
  EXPECT_EQ(t.find("rate_down_bits_per_second{id=\"2\""), std::string::npos);
  EXPECT_EQ(t.find("rate_up_bits_per_second{id=\"1\""), std::string::npos);
}

TEST(Metrics, OwnFamiliesFromStoredTotalsAndRegistry) {
  std::string t = metricsText(sampleInput());
  for (const char* line : {
           "awg_corvane_client_received_bytes_total{id=\"1\",name=\"pho\\\"ne\\\\\\nx\"} 5000",
           "awg_corvane_client_sent_bytes_total{id=\"1\",name=\"pho\\\"ne\\\\\\nx\"} 6000",
           "awg_corvane_client_received_bytes_total{id=\"2\",name=\"tab\"} 0",
           "awg_corvane_client_online{id=\"1\",name=\"pho\\\"ne\\\\\\nx\"} 1",
           "awg_corvane_client_online{id=\"2\",name=\"tab\"} 0",
           "awg_corvane_client_enabled{id=\"2\",name=\"tab\"} 0",
           "awg_corvane_clients{state=\"ACTIVE\"} 1",
           "awg_corvane_clients{state=\"DISABLED\"} 1",
           "awg_corvane_interface_up{interface=\"awg0\"} 1",
           "awg_corvane_scrape_errors_total 2",
           "awg_corvane_build_info{protocol=\"2.0\",version=\"1.2.3\"} 1",
       })
    EXPECT_TRUE(contains(t, line)) << line << "\n---\n" << t;
}

// Every sample line belongs to the family whose HELP and TYPE came just before it, each
// family appears once, and no line is broken by a value.
TEST(Metrics, EveryFamilyHasHelpAndTypeOnce) {
  std::istringstream in(metricsText(sampleInput()));
  std::string family;
  std::set<std::string> seen;
  int samples = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("# HELP ", 0) == 0) {
      family = l.substr(7, l.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(family).second) << family;
      continue;
    }
    if (l.rfind("# TYPE ", 0) == 0) {
      EXPECT_EQ(l.substr(7, family.size() + 1), family + " ") << l;
      continue;
    }
    ASSERT_FALSE(family.empty()) << l;
    EXPECT_EQ(l.substr(0, family.size()), family) << l;
    char next = l[family.size()];
    EXPECT_TRUE(next == '{' || next == ' ') << l;
    samples++;
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_GT(samples, 0);
}

}  // namespace
