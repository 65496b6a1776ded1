// Server status, configuration display and sync, in their command-line and web forms.
#pragma once

#include <string>

#include "host/osdetect.h"
#include "state/config.h"

void serverStatus(const Config& c, const OSInfo& os);
void showConfig();
void printFilteredConfig(const std::string& path);
std::string hidePrivateKey(const std::string& text);
// The sync-config command: rebuilds the interface file from the registry, then asks whether
// to restart; each of the two is an operation of its own.
void syncConfig();
// The web form, the operation lock held: the rebuild, then the restart when asked for.
void syncConfigWeb(const Config& c, const OSInfo& os, bool restart);
