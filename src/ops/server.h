// Server initialisation (interactive and web) and the obfuscation parameter draws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "state/config.h"

// A source of uniform 32-bit values; randUint32 unless a test injects another.
using RandSource = std::function<uint32_t()>;
// [min,max] inclusive; an empty range warns and gives min.
int64_t randRange(int64_t min, int64_t max, const RandSource& src);
// 5 + r mod 2147483642.
int64_t randMagic(const RandSource& src);
struct Obfuscation {
  int64_t Jc = 0, Jmin = 0, Jmax = 0, S1 = 0, S2 = 0, H1 = 0, H2 = 0, H3 = 0, H4 = 0;
};
// Draws Jc..S2 for MTU m in their order.
void drawJunk(int64_t m, Obfuscation& o, const RandSource& src);
// Draws H1..H4, pairwise distinct.
void drawMagic(Obfuscation& o, const RandSource& src);

// The form checks of the web initialisation, the same as the prompts'; empty values pass.
// Dies naming the first field of the wrong form.
void checkInitForm(const std::string& iface, const std::string& network, const std::string& port,
                   const std::string& publicIP, const std::string& dns, const std::string& mtu);

// The init-server command: asks its questions without a lock, then writes the server as one
// operation.
void initServer();
// The web form of init-server, the operation lock held: checks the form, fills in the
// defaults and writes the server. awgVersion empty: 2 where the host runs 2.0, else 1;
// signature empty: the preset for the port; isolate empty: "on" (checkIsolate). Returns the
// configuration written.
Config initServerWeb(const std::string& iface, const std::string& network,
                     const std::string& port, const std::string& publicIP,
                     const std::string& dns, const std::string& mtu,
                     const std::string& awgVersion, const std::string& signature,
                     const std::string& network6 = "", const std::string& isolate = "");
