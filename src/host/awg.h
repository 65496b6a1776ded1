// The AmneziaWG interface: its configuration file, the nftables ruleset, service control
// and live peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/ifacestate.h"
#include "host/osdetect.h"
#include "state/config.h"
#include "state/registry.h"

std::string awgConfHeader(const Config& c, const std::string& priv, const std::string& srvIP,
                          const std::string& port, const std::string& mtu);
// The obfuscation lines of the interface file: for 1.0 as every earlier version wrote them,
// for 2.0 obfuscationLines without signature packets.
std::string interfaceObfuscationLines(const Config& c);
// "key = value\n" for a junk setting (Jc, Jmin, Jmax), nothing when value is 0: AmneziaWG 2.0
// refuses a zero there, and 1.0 reads a missing line as zero.
std::string junkLine(const std::string& key, const std::string& value);
// ip6, when not empty, is the client's IPv6 address, allowed beside ip.
std::string peerBlock(const std::string& name, const std::string& pub, const std::string& psk,
                      const std::string& ip, const std::string& ip6 = "");
// The network text without its prefix length.
std::string networkBase(const std::string& network);
// First three octets + ".1"; dies with "Invalid network: %s".
std::string serverIP(const std::string& network);
std::string awgConfPath(const std::string& iface);
std::string nftRulesPath(const std::string& iface);
// The 23-line ruleset text; mss is the MTU minus 40. isolation (isolationLines) goes first
// in the forward chain.
std::string nftRulesText(const std::string& iface, const std::string& extIface, int64_t mss,
                         const std::string& isolation = "");
// Writes the ruleset through the atomic writer; dies with "Failed to write nft ruleset: %v".
// With network6 (the tunnel's IPv6 network) the dual-stack ruleset, whose IPv6 leaves by the
// device of the IPv6 default route as found now.
// The text the file held before, empty when there was none.
std::string writeNftRules(const std::string& iface, const std::string& extIface, const std::string& mtu,
                   const std::string& network6 = "", const std::string& isolation = "");
// writeNftRules for c and its clients, with the interface of the default route. When the
// clients' isolation changed and the interface is up, the new ruleset replaces the live one
// at once (reloadRules); every other change waits for the next start, as it always has.
void writeRules(const Config& c, const std::vector<Client>& clients);
// Replaces the interface's live table with the ruleset file in one nft transaction, so
// forwarding never runs without its rules; a refusal is a warning, the file being loaded
// again at the next start.
void reloadRules(const std::string& iface);
// Header plus one peer block per ACTIVE client, in list order.
std::string confText(const Config& c, const std::string& srvIP, const std::string& mtu,
                     const std::vector<Client>& clients);
// The interface file for c and clients, after the checks of every value that goes into it.
std::string rebuiltConfText(const Config& c, const std::vector<Client>& clients);
// Replaces the interface file at path with text through the atomic writer, its mode kept
// (0600 when new); an error text.
std::string storeIfaceFile(const std::string& path, const std::string& text);
// The interface file rebuilt from clients and the ruleset rewritten, both whole; without an
// interface file only the warning "%s not found — skipping conf rebuild". Dies with
// "Failed to write %s: %v". The speed limits follow (applyShaping).
void confRebuild(const Config& c, const std::vector<Client>& clients);

// Dies naming field unless value is a single line.
void requireSingleLine(const std::string& field, const std::string& value);
// Dies naming the field unless name is a usable interface name: single line, no "/",
// double quote, white space or control character, not "." or "..", not a word or option
// of awg ("all", "interfaces", a leading "-"), not empty.
void requireIfaceName(const std::string& field, const std::string& name);
// Both checks over every value of c that reaches the interface file or ruleset.
void requireConfigValues(const Config& c);

void serviceEnable(const OSInfo& os, const std::string& iface);
// Warns, and goes on, when the init system refuses.
void serviceDisable(const OSInfo& os, const std::string& iface);
void serviceStart(const OSInfo& os, const std::string& iface);
void serviceStop(const OSInfo& os, const std::string& iface);
void serviceRestart(const OSInfo& os, const std::string& iface);
void serviceStatus(const OSInfo& os, const std::string& iface);

// The live changes of the interface; neither changes anything live when the interface is
// down. awgPeerRemove asks awgIfaceState first and dies before changing anything when the
// state is Unknown. awgPeerAdd runs the set first and asks only when it fails: down warns,
// Unknown dies, up dies with the set's failure. The preshared key reaches awg on its
// standard input (preshared-key /dev/stdin), never through a file.
void awgPeerAdd(const std::string& iface, const std::string& pub, const std::string& psk,
                const std::string& ip, const std::string& ip6 = "");
void awgPeerRemove(const std::string& iface, const std::string& pub);
