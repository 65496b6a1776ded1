#include "host/isolation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Client member(const std::string& ip, bool reachable) {
  Client cl;
  cl.IP = ip;
  cl.Reachable = reachable;
  return cl;
}

}  // namespace

TEST(Isolation, ForwardLines) {
  const std::string head =
      "        # Clients kept apart: nothing from the tunnel back into it, but to and from\n"
      "        # the clients every other may reach\n";
  const std::string hp = "        iif \"awg0\" oif \"awg0\" ";
  struct Case {
    const char* Name;
    std::string Isolate, Network6;
    std::vector<Client> Clients;
    std::string Want;
  } cases[] = {
      {"off", "", "", {member("10.0.0.2", true)}, ""},
      {"off by any other value", "0", "", {}, ""},
      {"on, nobody reachable", "1", "", {member("10.0.0.2", false)}, head + hp + "drop\n"},
      {"on, two reachable",
       "1",
       "",
       {member("10.0.0.2", true), member("10.0.0.3", false), member("10.0.0.4", true)},
       head + hp + "ip daddr { 10.0.0.2, 10.0.0.4 } accept\n" + hp +
           "ip saddr { 10.0.0.2, 10.0.0.4 } accept\n" + hp + "drop\n"},
      {"on with IPv6",
       "1",
       "fd00::/64",
       {member("10.0.0.5", true)},
       head + hp + "ip daddr { 10.0.0.5 } accept\n" + hp + "ip saddr { 10.0.0.5 } accept\n" + hp +
           "ip6 daddr { fd00::5 } accept\n" + hp + "ip6 saddr { fd00::5 } accept\n" + hp +
           "drop\n"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Interface = "awg0";
    cfg.Network = "10.0.0.0/24";
    cfg.Network6 = c.Network6;
    cfg.Isolate = c.Isolate;
    EXPECT_EQ(isolationLines(cfg, c.Clients), c.Want) << c.Name;
    EXPECT_EQ(isolated(cfg), c.Isolate == "1") << c.Name;
  }
}
