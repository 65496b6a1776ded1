// The server settings an administrator types: one check per field, shared by the
// init-server prompts, the web initialisation form, server-set and restore. Each check
// dies with a message that names the field and quotes the value, and refuses any control
// character (a NUL included) whatever else the field allows.
#pragma once

#include <cstdint>
#include <string>

#include "state/addresspool.h"
#include "state/config.h"

// 1 to 15 ASCII letters, digits, '_' or '-'; not a word awg reads as its own ("all",
// "interfaces") nor an option (a leading '-').
void checkInterface(const std::string& v);
// A network a server is set up with: dotted-decimal IPv4 and a prefix from /16 to /30.
void checkNetwork(const std::string& v);
// A network a server already runs with: dotted-decimal IPv4 with an optional /0..32.
void checkStoredNetwork(const std::string& v);
// 1 to 65535.
void checkPort(const std::string& v);
// An IPv4 or IPv6 address, or a host name of letters, digits, '-' and '.'.
void checkPublicIP(const std::string& v);
// Comma-separated IP addresses or domain names (search domains), one space allowed after
// each comma, at least one an address.
void checkDNS(const std::string& v);
// A decimal integer from 576 to 9000 (white space around it ignored); returns it.
int64_t checkMTU(const std::string& v);
// The MTU the interface and its ruleset run with: 1420 when c has none, and
// for a stored value checkMTU refuses (written by an earlier version, or by hand) the
// nearest of 576 and 9000, or 1420 for what is no number, with one warning per value.
std::string storedMTU(const Config& c);

// The obfuscation fields in the order they are asked.
extern const char* const kObfuscationFields[9];  // "Jc" .. "H4"
// Checks field (one of kObfuscationFields) of c as the interface's implementation accepts
// it, against the fields asked before it: Jc..S2 0..65535, Jmin <= Jmax, a junk packet
// and each handshake packet within the largest UDP datagram, S2 != S1 + 56, H1..H4 5 to
// 4294967295 and pairwise different (1 to 4 would be plain WireGuard's own message types).
// Requires: the fields before field already passed.
void checkObfuscationField(const std::string& field, const Config& c);
// All nine, in order.
void checkObfuscation(const Config& c);
