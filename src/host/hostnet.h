// Host network facts: IPv4 forwarding, the default route's interface, the public address.
#pragma once

#include <string>
#include <vector>

extern const std::string sysctlFile;  // "/etc/sysctl.d/99-amneziawg.conf"

// sysctl -w, the persistent file and sysctl -p; dies only when forwarding is off and cannot be set.
// ipv6 adds IPv6 forwarding, for a tunnel that carries IPv6.
void enableIPForwarding(bool ipv6 = false);
// The persistent file's text: IPv4 forwarding, with ipv6 also IPv6 forwarding and, for raDev
// (a device whose IPv6 default route came from router advertisements), accept_ra=2, which
// keeps that route once the host forwards.
std::string forwardingSysctlText(bool ipv6, const std::string& raDev);
bool ipForwardingEnabled();
// The device ("dev" field) of the first default route of `ip route`; empty when none.
std::string defaultRouteIface();
// Same rule on route-table text (shared with tests).
std::string defaultRouteFrom(const std::string& routes);
// The device of the first default route of `ip -6 route show default`; empty when none.
std::string defaultRouteIface6();
// The device of the first default route in routes when router advertisements gave it
// ("proto ra"), else empty.
std::string raDefaultRouteFrom(const std::string& routes);
// The three public endpoints, asked in order.
extern const std::vector<std::string> publicIPEndpoints;
// The first usable IPv4 answer of the endpoints, or empty text when none gave one. Prints
// nothing.
std::string detectPublicIP(const std::vector<std::string>& endpoints = publicIPEndpoints);
// A base chain on the forward hook whose policy is drop.
struct ForwardDrop {
  std::string Family, Table, Chain;
};
// In the JSON text of `nft -j list ruleset`: the forward chains that drop by default in
// tables other than the interface's own (awg_<iface>) and hold no rule naming iface.
// Unreadable text gives none.
std::vector<ForwardDrop> forwardDropChains(const std::string& rulesetJSON,
                                           const std::string& iface);
// A warning per such chain on this host, naming the table and the rules to add; nothing
// when nft cannot be run.
void warnForwardDrop(const std::string& iface);
// The IPv6 endpoints, asked when no IPv4 answer came.
extern const std::vector<std::string> publicIPv6Endpoints;
// The first usable IPv6 answer (a global unicast address) of the endpoints, asked over IPv6
// only; empty when none gave one.
std::string detectPublicIPv6(const std::vector<std::string>& endpoints = publicIPv6Endpoints);
// The trimmed body when it is a global unicast IPv6 address, else empty.
std::string publicIPv6Answer(const std::string& body);
// The public address of a dual-stack or IPv6-only server: IPv4 first, then IPv6.
std::string detectPublicAddress();
// One GET of url (IPv4 only, 5 s connect, 8 s total, no proxy, at most 64 bytes read);
// the trimmed body when it is an IPv4 address, else empty.
std::string fetchIPv4(const std::string& url);
