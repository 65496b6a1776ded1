// `client-set`: a client's own settings shown and changed, its files and live limits
// following.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/settingschange.h"
#include "state/config.h"
#include "state/registry.h"

// Applies the change to client id: rewrites its configuration file and QR image, saves the
// registry and brings the live speed limits up to date, printing one line per setting that
// changed ("nothing changed" when none did). A failure leaves the registry and the client's
// files as they were. Returns the client as saved. Requires: run as an operation
// (operation.h).
Client setClientSettings(const Config& c, int64_t id, const SettingsChange& change);
// `client-set <id> [options]`: prints the client's settings, or changes them.
// Requires: run as an operation.
void clientSetCommand(const Config& c, const std::vector<std::string>& args);
