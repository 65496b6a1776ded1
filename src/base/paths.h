// The program directory and every file path of the tool, fixed once at start by initPaths.
#pragma once

#include <string>

extern std::string scriptDir;     // program directory
extern std::string configFile;    // scriptDir/awg_config
extern std::string stateFile;     // scriptDir/awg_state.json
extern std::string dataDir;       // scriptDir/data
extern std::string registryFile;  // dataDir/awg_clients.json
extern std::string statsFile;     // dataDir/awg_stats.json
extern std::string clientDir;     // scriptDir/awg_clients
extern const std::string awgConfDir;  // "/etc/amnezia/amneziawg", not affected by any setting

// AWG_CORVANE_DIR when set and not empty, else the directory of the running executable
// with symbolic links resolved. Dies with "Cannot determine executable path: %v".
std::string resolveScriptDir();
// Computes all paths above from resolveScriptDir().
void initPaths();
