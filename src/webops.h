// Server status, configuration display and sync, in their command-line and web forms.
#pragma once

#include <string>

#include "config.h"
#include "osdetect.h"

void serverStatus(const Config& c, const OSInfo& os);
void showConfig();
void printFilteredConfig(const std::string& path);
std::string hidePrivateKey(const std::string& text);
void syncConfig(const Config& c, const OSInfo& os);
void syncConfigWeb(const Config& c, const OSInfo& os, bool restart);
