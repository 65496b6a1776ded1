// The server settings an administrator types: one check per field, shared by the
// init-server prompts, the web initialisation form, server-set and restore. Each check
// dies with a message that names the field and quotes the value, and refuses any control
// character (a NUL included) whatever else the field allows.
#pragma once

#include <cstdint>
#include <string>

#include "state/addresspool.h"
#include "state/config.h"
#include "state/obfuscation.h"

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

// The obfuscation fields of a 1.0 server in the order they are asked.
extern const char* const kObfuscationFields[9];  // "Jc" .. "H4"

// The text member of c that holds field (one of kObfuscationKeys); dies on another name.
std::string& configField(Config& c, const std::string& field);

// Whether clients are kept apart: "on", "yes" or "y" is true, "off", "no" or "n" false (any
// letter case, white space around ignored); the value as ISOLATE_CLIENTS stores it.
std::string checkIsolate(const std::string& v);

// The AmneziaWG protocol of c: 1 without AWG_VERSION (or with "1"), 2 with "2"; dies naming
// AWG_VERSION for any other text.
int configVersion(const Config& c);
// The tunnel MTU c chose, as storedMTU gives it.
int64_t configMTU(const Config& c);
// Checks field (one of kObfuscationKeys) of c as the interface's implementation of c's
// protocol accepts it, against the fields before it, with the rules of obfuscation.h; dies
// with the message, which names the field and quotes the value. Requires: the fields before
// field already passed.
void checkObfuscationField(const std::string& field, const Config& c);
// Every field of c's protocol, in order.
void checkObfuscation(const Config& c);
// c's obfuscation as one record, after checkObfuscation. For 2.0 a junk field of "0" is read
// as no junk, which is what an earlier value meant.
ObfuscationSet configObfuscation(const Config& c);
// set's fields into c as their texts: AWG_VERSION empty for 1.0, and for 1.0 no 2.0 field.
// The signature preset name is the caller's.
void storeObfuscation(Config& c, const ObfuscationSet& set);
// For a 2.0 configuration whose S1 and S2 were typed and whose S3 and S4 were drawn: moves the
// drawn paddings off the sizes that would make a transport packet look like a handshake
// message (fitDrawnPaddings). Nothing is checked here; checkObfuscation follows.
void fitPaddingsToTyped(Config& c);
// The MTU the interface file, the client files and the MSS clamp carry for the tunnel MTU
// mtu: mtu itself for 1.0, less S4 for 2.0 (interfaceMTU).
std::string writtenMTU(const Config& c, const std::string& mtu);

// A signature choice as typed (a preset name or "custom:" and a template) drawn into c's
// I1..I5 and AWG_SIGNATURE; dies with readSignatureChoice's message.
void applySignature(Config& c, const std::string& choice);
