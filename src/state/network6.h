// The IPv6 client network inside the tunnel: its checks, a unique local prefix for a new
// server, and the address each client takes in it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A prefix of /48 to /112, written without host bits, that is a unique local one
// (fc00::/7) or a global unicast one (2000::/3); dies naming the field otherwise.
void checkNetwork6(const std::string& v);
// An RFC 4193 unique local /64: "fd", 40 random bits from src, a zero subnet ID.
std::string generateULA(const std::function<uint32_t()>& src);
// The network an administrator chose: "none" or "off" turns IPv6 off (empty text), "auto" is
// a new generateULA, anything else must pass checkNetwork6.
std::string chosenNetwork6(const std::string& v, const std::function<uint32_t()>& src);
// The address of host index n (0 < n) in network6, as inet_ntop writes it; empty when
// network6 is empty.
std::string hostAddress6(const std::string& network6, uint32_t n);
// The address of a client whose IPv4 address is ipv4: the same host index (its last
// part, the IPv4 network being a /24) in network6; empty when network6 or ipv4 is empty.
std::string clientAddress6(const std::string& network6, const std::string& ipv4);
// The server's own address: host 1.
std::string serverAddress6(const std::string& network6);
// The prefix length of network6 ("64" of "fd00::/64").
std::string prefixLength6(const std::string& network6);
