// The tunnel addresses of a server's IPv4 network: which are host addresses, which one the
// server holds, and which one a new client gets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IPv4Network {
  uint32_t Address = 0;  // the network address, host bits cleared
  int Prefix = 32;
};

// The prefixes a server is set up with: below /16 the client list outgrows what one server
// serves, above /30 no client fits beside the server.
constexpr int kMinNetworkPrefix = 16, kMaxNetworkPrefix = 30;

bool parseIPv4(const std::string& text, uint32_t& out);
// "a.b.c.d" or "a.b.c.d/p" (p 0..32; no prefix is /32), host bits allowed in the text;
// false for anything else.
bool parseIPv4Network(const std::string& text, IPv4Network& out);
std::string ipv4Text(uint32_t address);
// The network client addresses are drawn from: network itself for a prefix from /16 to /30,
// else (a server set up before that range) the /24 that holds its address, as then. Dies
// with "Invalid network: %s" when network is malformed.
IPv4Network addressPool(const std::string& network);
// addressPool's prefix, or 24 for a malformed network.
int addressPoolPrefix(const std::string& network);
// The number of host addresses: all but the network and the broadcast address; none for
// a /31 or a /32.
uint64_t hostAddressCount(const IPv4Network& n);
// The offset of address from the address pool's network address when it is one of the pool's
// host addresses (1 for the first), else -1 (outside, the network or broadcast address
// itself, or not an address; a malformed network).
int64_t hostIndex(const std::string& address, const std::string& network);
// The address that follows last in the one-/24 sequence (the first three octets kept, the
// fourth plus one, from .2 for an empty last), or empty text once .254 was given. Dies with
// "Invalid network: %s", "Invalid IP: %s" or "expected integer, got %q" on malformed input.
std::string sequenceAddress(const std::string& last, const std::string& network);
// The address for a new client: sequenceAddress after last while it is a free host address
// of network's address pool other than server, else the lowest free one; taken are the addresses clients
// hold. Dies "IP pool exhausted: ..." with the number of client addresses when none is free.
std::string nextClientAddress(const std::vector<std::string>& taken, const std::string& last,
                              const std::string& network, const std::string& server);
