// Speed limits of clients with the kernel's traffic control. Downloads (to a client) are
// shaped by an HTB class per limited client on the tunnel interface; uploads (from a client)
// arrive on the tunnel's ingress, are redirected to an IFB device of the tunnel and shaped
// there by a second HTB class, so they are limited whatever they are bound for (the
// internet, the server itself or another client). Both classes are picked by u32 filters on
// the client's addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/registry.h"

// One shaped client: its addresses and its rates in bits per second (0: not limited).
// IP6 is empty when the tunnel carries IPv4 only.
struct ClientRate {
  std::string IP, IP6;
  int64_t Down = 0, Up = 0;
  bool operator==(const ClientRate&) const = default;
};

// The name of the tunnel's IFB device: the interface name with "-up" (at most 15 characters,
// so a long name is cut and given a short digest of the whole). Dies unless iface holds only
// what awg-quick accepts in a name (letters, digits, "_=+.-"), since the name goes into the
// interface file's hooks.
std::string uploadDevice(const std::string& iface);
// The class of a client's traffic on both devices: "1:" and the low 16 bits of its IPv4
// address in hex, unique in any pool of /16 or smaller.
std::string shapingClass(const std::string& ip);
// The tc argument vectors (each starting with "tc") that set up the limits of rates on an
// interface and IFB device that have none: the qdiscs, then a class and filters per limited
// direction of each client. Empty when no client is limited.
std::vector<std::vector<std::string>> shapingCommands(const std::string& iface,
                                                      const std::vector<ClientRate>& rates);
// The same as a `tc -batch` file: each command without its "tc", one per line.
std::string shapingBatch(const std::vector<std::vector<std::string>>& commands);
// awgConfDir/IFACE-shaping.tc, the file PostUp hands to `tc -batch`.
std::string shapingPath(const std::string& iface);
// The interface file's PostUp and PostDown lines that make the IFB device, load the
// shaping file and remove the device again.
std::string shapingHookLines(const std::string& iface);

// The rates of every client that has one, in list order: its own rate, lowered to its
// then-rate while a used quota throttles it. Empty when no client is limited.
std::vector<ClientRate> clientRates(const Config& c, const std::vector<Client>& clients);
// Rewrites the shaping file for clients (removed when no client is limited) and, when the
// file changed and the interface is up, replaces the live limits with the new ones.
// confRebuild (awg.h) calls it after rewriting the interface file, whose hooks load the
// shaping file: a change of a client's rate or reachability goes through confRebuild, with the
// registry as saved. A refusal of tc is a warning: the limits then come with the next start.
void applyShaping(const Config& c, const std::vector<Client>& clients);
