// Bringing a server back from a backup archive on a host where install-deps has run: the
// tool's files, the interface file and ruleset, forwarding, the service and the live peers.
#pragma once

#include <string>
#include <vector>

#include "host/osdetect.h"
#include "ops/backup.h"

// What a restore brought back.
struct RestoreResult {
  int Clients = 0;
  int Active = 0;
  std::string Endpoint;  // PublicIP:Port of the restored configuration
};

// Reads at most kMaxBackupSize bytes of path ("-" for standard input); dies naming the path.
std::string readBackupFile(const std::string& path);
// Refuses (naming the reason, writing nothing) a host without install-deps, and an
// initialised host unless force; forced onto another interface name, it retires the old one.
// Then writes every file crash-safely (the host keeps its own setup state), rebuilds the
// client files, interface file and ruleset from the configuration and registry, enables
// forwarding, enables and (re)starts the service and puts every ACTIVE peer live. The totals
// are compared from then on with the interface's live counters. Requires: b came from
// verifyBackup; the operation lock held.
RestoreResult restoreServer(const VerifiedBackup& b, const OSInfo& os, bool force);
// `restore FILE [--force]`: reads and verifies the archive, then restores it as an operation
// of its own, with its report.
void restoreCommand(const std::vector<std::string>& args);
