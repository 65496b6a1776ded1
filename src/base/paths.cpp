#include "base/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "base/console.h"
#include "base/text.h"

std::string scriptDir, configFile, stateFile, dataDir, registryFile, statsFile, clientDir;
const std::string awgConfDir = "/etc/amnezia/amneziawg";

std::string resolveScriptDir() {
  const char* env = std::getenv("AWG_CORVANE_DIR");
  if (env && *env) return env;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) die("Cannot determine executable path: %s", std::strerror(errno));
  std::string exe(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved)) exe = resolved;
  return dirName(exe);
}

void initPaths() {
  scriptDir = resolveScriptDir();
  configFile = joinPath(scriptDir, "awg_config");
  stateFile = joinPath(scriptDir, "awg_state.json");
  dataDir = joinPath(scriptDir, "data");
  registryFile = joinPath(dataDir, "awg_clients.json");
  statsFile = joinPath(dataDir, "awg_stats.json");
  clientDir = joinPath(scriptDir, "awg_clients");
}
