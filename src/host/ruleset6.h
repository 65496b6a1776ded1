// The interface's nftables ruleset when the tunnel carries IPv6 beside IPv4.
#pragma once

#include <cstdint>
#include <string>

// The dual-stack ruleset of table inet awg_<iface>: forwarding both ways for both families,
// IPv4 masqueraded out of ext4 and IPv6 out of ext6 (the devices of the two default routes),
// the MSS clamped to the MTU less 40 for IPv4 and less 60 for IPv6. Without an IPv6 uplink
// (ext6 empty) IPv6 from the tunnel bound anywhere but the tunnel is refused with an
// ICMPv6 administratively-prohibited reply, so clients fall back to IPv4 at once instead of
// waiting for a time-out. mtu is the tunnel MTU as checkMTU takes it.
// Requires: iface, ext4 and ext6 already checked as the writers check them.
// isolation (isolationLines) goes first in the forward chain.
std::string dualStackRulesText(const std::string& iface, const std::string& ext4,
                               const std::string& ext6, int64_t mtu,
                               const std::string& isolation = "");
