// Changing the server's public endpoint, listen port, client DNS or MTU after
// initialisation, with every client configuration and the interface files rewritten.
#pragma once

#include <string>
#include <vector>

#include "host/osdetect.h"
#include "state/config.h"

// The values to change; an empty text leaves that setting as it is.
struct ServerSettings {
  std::string Endpoint, Port, DNS, MTU;
  // The AmneziaWG protocol ("1" or "2": fresh parameters of that version) and the signature
  // packets (a preset or custom:TEMPLATE; 2.0 only).
  std::string Awg, Signature;
  std::string IPv6;  // a prefix, "auto" (a new unique local /64) or "off"
  std::string Isolate;  // "on" or "off" (checkIsolate): clients kept apart or not
};

// What a change did.
struct SettingsResult {
  int Rewritten = 0;       // client configurations rewritten
  bool Restarted = false;    // the service was restarted (port or MTU changed while up)
  bool AtNextStart = false;  // port, MTU or IPv6 network changed while the interface was down
  bool ProtocolChanged = false;  // the server moved to the other AmneziaWG protocol
};

// Reads --endpoint, --port, --dns, --mtu, --ipv6, --awg and --signature (also as --name=value);
// dies on anything else.
ServerSettings parseServerSetArgs(const std::vector<std::string>& args);
// Checks every given value (trimmed) with the validators of server initialisation, dying
// naming the field before anything is written; then stores the configuration old changed by
// s, rewrites every client's configuration and QR image, the interface file and the ruleset,
// and restarts the service when the port, the MTU, the IPv6 network or the protocol changed
// and it is running; forwarding is enabled for IPv6 when it is turned on. A move to 2.0 on a
// host that cannot run it, or a signature for a 1.0 server, dies first.
// Requires: old loaded and the storage prepared under the operation lock.
SettingsResult applyServerSettings(const Config& old, ServerSettings s, const OSInfo& os);
// `server-set`: the above, with its report.
void serverSetCommand(const Config& old, const OSInfo& os, const std::vector<std::string>& args);
