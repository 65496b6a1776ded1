#include "ops/settingschange.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

Config server() {
  Config c;
  c.Network = "10.8.0.0/24";
  c.Network6 = "fd00:1::/64";
  c.DNS = "1.1.1.1";
  return c;
}

TEST(SettingsChange, ParseOptions) {
  struct Case {
    std::vector<std::string> Args;
    std::function<void(Client&)> Want;
  } cases[] = {
      {{"--allowed-ips", "vpn-only"}, [](Client& c) { c.AllowedIPs = "10.8.0.0/24, fd00:1::/64"; }},
      {{"--allowed-ips", "DEFAULT"}, [](Client& c) { c.AllowedIPs = ""; }},
      {{"--allowed-ips", "all"}, [](Client& c) { c.AllowedIPs = ""; }},
      {{"--dns", "9.9.9.9,::1"}, [](Client& c) { c.DNS = "9.9.9.9, ::1"; }},
      {{"--dns", "default"}, [](Client& c) { c.DNS = ""; }},
      {{"--keepalive", "off"}, [](Client& c) { c.Keepalive = 0; }},
      {{"--keepalive", "default"}, [](Client& c) { c.Keepalive = -1; }},
      {{"--keepalive", "90"}, [](Client& c) { c.Keepalive = 90; }},
      {{"--rate", "off"}, [](Client& c) { c.RateDown = c.RateUp = 0; }},
      {{"--rate", "8mbit/1mbit"}, [](Client& c) { c.RateDown = 8000000, c.RateUp = 1000000; }},
      {{"--reachable", "ON"}, [](Client& c) { c.Reachable = true; }},
      {{"--reachable", "off"}, [](Client& c) { c.Reachable = false; }},
      {{"--dns", "8.8.8.8", "--dns", "9.9.9.9"}, [](Client& c) { c.DNS = "9.9.9.9"; }},
  };
  for (const Case& c : cases) {
    Client start;
    start.Keepalive = 30;
    start.DNS = "8.8.4.4";
    start.AllowedIPs = "10.0.0.0/8";
    start.RateDown = start.RateUp = 5000;
    start.Reachable = true;
    Client want = start;
    c.Want(want);
    std::vector<std::string> args = {"3"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    SettingsChange ch = parseSettingsArgs(server(), args, 1);
    EXPECT_FALSE(ch.empty()) << c.Args[0];
    applySettingsChange(start, ch);
    EXPECT_EQ(start, want) << c.Args[0] << " " << c.Args[1];
  }
  EXPECT_TRUE(parseSettingsArgs(server(), {"3"}, 1).empty());
}

TEST(SettingsChange, RefusalsQuoteTheValue) {
  struct Case {
    std::vector<std::string> Args;
    const char* Want;
  } cases[] = {
      {{"--allowed-ips", "vpn"}, "Invalid allowed IPs \"vpn\": \"vpn\" is not an IPv4 or IPv6 network"},
      {{"--dns", "a;b"}, "Invalid DNS \"a;b\": \"a;b\" is not an IPv4 or IPv6 address"},
      {{"--keepalive", "1e3"}, "Invalid keepalive \"1e3\": expected seconds from 0 to 65535, or off"},
      {{"--rate", "fast"}, "Invalid rate \"fast\": expected bits per second such as 10mbit, 500kbit or 1gbit"},
      {{"--reachable", "1"}, "Invalid reachable \"1\": expected on or off"},
      {{"--keepalive"}, "--keepalive requires a value (seconds, off or default)"},
      {{"--mtu", "1"}, "Unknown option: --mtu"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.Args;
    EXPECT_EQ(dieMessage([&] { parseSettingsArgs(server(), args, 0); }), c.Want) << c.Args[0];
  }
}

TEST(SettingsChange, TextAndDiff) {
  Config cfg = server();
  Client before;
  EXPECT_EQ(settingsText(cfg, before),
            "  allowed IPs  0.0.0.0/0, ::/0 (default: all)\n"
            "  DNS          1.1.1.1 (the server's)\n"
            "  keepalive    25 s (default)\n"
            "  rate         no limit\n"
            "  reachable    off\n");
  EXPECT_TRUE(settingsDiff(cfg, before, before).empty());
  Client after = before;
  after.Keepalive = 25;  // the default's value, now set: still shown as changed
  after.RateDown = 2000000;
  after.Reachable = true;
  EXPECT_EQ(settingsDiff(cfg, before, after),
            (std::vector<std::string>{"keepalive 25 s (default) → 25 s",
                                      "rate no limit → 2mbit down, no limit up",
                                      "reachable off → on"}));
}

}  // namespace
