// Fixtures shared by the unit tests: temporary directories, a temporary program directory
// that every path of the tool points into, die() caught as its message, and file helpers.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/paths.h"
#include "state/stats.h"

// What dieMessage gives when nothing died.
inline const std::string kNoDie = "<no die>";

// die() throws dieError while this is alive, as it does in the web server.
struct WebModeOn {
  bool Old = webMode.load();
  WebModeOn() { webMode = true; }
  ~WebModeOn() { webMode = Old; }
  WebModeOn(const WebModeOn&) = delete;
};

// Runs f in web mode; the message of the die it raised, or kNoDie.
template <typename F>
std::string dieMessage(F f) {
  WebModeOn on;
  try {
    f();
  } catch (const dieError& e) {
    return e.Msg;
  }
  return kNoDie;
}

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
  std::string Path;
  TempDir() {
    char tmpl[] = "/tmp/corvane-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p) Path = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
  TempDir(const TempDir&) = delete;
  std::string path(const std::string& name) const { return Path + "/" + name; }
};

// The names in dir, sorted; empty when dir cannot be read.
inline std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary program directory for one test: scriptDir and every path under it point into
// it; dataDir and clientDir are not created. The old paths come back at the end.
struct ScopedProgramDir {
  TempDir Tmp;
  std::string Dir = Tmp.Path;
  std::string Saved[7];
  ScopedProgramDir() {
    std::string* paths[] = {&scriptDir, &configFile, &stateFile, &dataDir,
                            &registryFile, &statsFile, &clientDir};
    for (int i = 0; i < 7; i++) Saved[i] = *paths[i];
    scriptDir = Dir;
    configFile = Dir + "/awg_config";
    stateFile = Dir + "/awg_state.json";
    dataDir = Dir + "/data";
    registryFile = dataDir + "/awg_clients.json";
    statsFile = dataDir + "/awg_stats.json";
    clientDir = Dir + "/awg_clients";
  }
  ~ScopedProgramDir() {
    std::string* paths[] = {&scriptDir, &configFile, &stateFile, &dataDir,
                            &registryFile, &statsFile, &clientDir};
    for (int i = 0; i < 7; i++) *paths[i] = Saved[i];
  }
  ScopedProgramDir(const ScopedProgramDir&) = delete;
};

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  std::string Name, Old;
  bool Had;
  ScopedEnv(const std::string& name, const std::string& value) : Name(name) {
    const char* old = ::getenv(name.c_str());
    Had = old != nullptr;
    if (Had) Old = old;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (Had) ::setenv(Name.c_str(), Old.c_str(), 1);
    else ::unsetenv(Name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
};

// Puts dir first on PATH for the life of the object.
struct ScopedPath : ScopedEnv {
  explicit ScopedPath(const std::string& dir)
      : ScopedEnv("PATH", dir + ":" + (::getenv("PATH") ? ::getenv("PATH") : "")) {}
};

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A script made executable.
inline void writeExecutable(const std::string& path, const std::string& text) {
  spit(path, text);
  ::chmod(path.c_str(), 0755);
}

// The bytes of an SQLite database that sql made, as anyone could write one.
inline std::string sqliteFile(const std::string& sql) {
  TempDir t;
  std::string path = t.path("made.db");
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "";
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? slurp(path) : "";
}

// The permission bits of path; 0 when it does not exist.
inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A live peer as the dump shows it, with the counters and handshake given.
inline PeerStat livePeer(const std::string& pub, int64_t rx, int64_t tx, int64_t handshake = 0) {
  PeerStat p;
  p.PublicKey = pub;
  p.TransferRx = rx;
  p.TransferTx = tx;
  p.LatestHandshake = handshake;
  return p;
}
