// Clients kept apart: what the interface's forward chain drops while ISOLATE_CLIENTS is on.
#pragma once

#include <string>
#include <vector>

#include "state/config.h"
#include "state/registry.h"

// Whether c keeps its clients apart.
bool isolated(const Config& c);
// The forward-chain lines of the ruleset that drop traffic from the tunnel back into it,
// both families, except to and from the clients marked reachable; empty when c does not
// keep its clients apart. Dies naming the interface when its name is not one the ruleset
// takes.
std::string isolationLines(const Config& c, const std::vector<Client>& clients);
// Whether a ruleset text holds isolationLines.
bool holdsIsolation(const std::string& rules);
