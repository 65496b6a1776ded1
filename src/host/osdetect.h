// Which supported distribution and init system this host runs.
#pragma once

#include <string>

struct OSInfo {
  std::string ID;       // "ubuntu", "debian" or "alpine"
  std::string Version;  // VERSION_ID, or "unknown"
  std::string Init;     // "systemd" or "openrc"
};

// Reads /etc/os-release afresh and prints "Detected OS: ..."; dies on a missing file
// or an unsupported ID.
OSInfo detectOS();
// Parses os-release text into ID and Version ("unknown" when absent or empty); no checks.
OSInfo parseOSRelease(const std::string& text);
