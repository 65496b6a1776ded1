#include "host/ruleset6.h"

#include "base/text.h"

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string clampLines(const std::string& wg, const char* family, int64_t mss) {
  const std::string rest = std::string(" meta nfproto ") + family +
                           " tcp flags syn / syn,rst tcp option maxseg size set " + itoa64(mss) +
                           "\n";
  return "        iif " + wg + rest + "        oif " + wg + rest;
}

}  // namespace

std::string dualStackRulesText(const std::string& iface, const std::string& ext4,
                               const std::string& ext6, int64_t mtu,
                               const std::string& isolation) {
  const std::string wg = quoted(iface);
  const std::string out4 = quoted(ext4);
  const std::string out6 = quoted(ext6);
  std::string noUplink, nat6, hop6;
  if (ext6.empty()) {
    noUplink =
        "        # No IPv6 uplink: refused at once, so clients fall back to IPv4 without a stall\n"
        "        iif " + wg + " oif != " + wg +
        " meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n";
  } else {
    nat6 = "        iif " + wg + " oif " + out6 + " meta nfproto ipv6 masquerade\n";
    hop6 = "        iif " + wg + " oif " + out6 + " ip6 hoplimit set 64\n";
  }
  return "table inet awg_" + iface + " {\n"
         "    # Allow forwarded traffic through the WG tunnel in both directions\n"
         "    chain forward {\n"
         "        type filter hook forward priority 0; policy accept;\n" +
         isolation + noUplink +
         "        iif " + wg + " accept\n"
         "        oif " + wg + " accept\n"
         "    }\n"
         "\n"
         "    # Masquerade only WG\u2192external flows, each family out of its own default route\n"
         "    chain postrouting {\n"
         "        type nat hook postrouting priority 100;\n"
         "        iif " + wg + " oif " + out4 + " meta nfproto ipv4 masquerade\n" +
         nat6 +
         "    }\n"
         "\n"
         "    # MSS clamping keeps TCP segments within the WG tunnel MTU (IPv6 headers are 20\n"
         "    # bytes longer); TTL normalisation hides the extra forwarding hop from remote hosts.\n"
         "    chain mangle {\n"
         "        type filter hook forward priority -150;\n" +
         clampLines(wg, "ipv4", mtu - 40) + clampLines(wg, "ipv6", mtu - 60) +
         "        iif " + wg + " oif " + out4 + " ip ttl set 64\n" +
         hop6 +
         "    }\n"
         "}\n";
}
