// Backups of the whole server: the members of one archive and its manifest, and the
// verification of an archive before a restore touches anything.
#pragma once

#include <string>
#include <vector>

#include "base/tarfile.h"
#include "state/config.h"
#include "state/registry.h"

// The manifest's "format_version" this tool writes and the only one it reads.
constexpr int kBackupFormatVersion = 1;
// The largest archive a restore reads.
constexpr size_t kMaxBackupSize = 64u << 20;

// Archive names of the tool's files.
extern const char kManifestMember[];     // "manifest.json"
extern const char kConfigMember[];       // "awg_config"
extern const char kStateMember[];        // "awg_state.json"
extern const char kRegistryMember[];     // "data/awg_clients.json"
extern const char kStatsMember[];        // "data/awg_stats.json"
extern const char kHistoryMember[];      // "data/awg_history.db", a snapshot of the history
extern const char kSharesMember[];       // "data/awg_shares.json", the share links' digests
std::string clientMember(const std::string& file);  // "awg_clients/" + file
std::string interfaceMember(const std::string& iface);  // "interface/" + iface + ".conf"

std::string sha256Hex(const std::string& data);
// "awg-corvane-backup-YYYYMMDD-HHMMSS.tar.gz" for the UTC time now.
std::string defaultBackupName(long long now);
// Whether s is a key as `awg genkey` prints it: 32 bytes in padded base64.
bool isKeyText(const std::string& s);

// The manifest of a backup of members (the manifest itself not among them): format and
// tool version, time, interface, client count, and each member's size and SHA-256.
std::string backupManifest(const Config& c, size_t clients, long long now,
                           const std::vector<ArchiveMember>& members);
// The archive of this server: the manifest, then the tool's files (the traffic history as a
// snapshot), every registry client's configuration and QR image, and the interface file. Requires: the configuration loaded
// and the operation lock held, so the files belong together.
std::string makeBackup(const Config& c, long long now);

// A backup that passed every check, with its members as archived.
struct VerifiedBackup {
  Config Cfg;
  std::vector<Client> Clients;
  long long CreatedAt = 0;
  std::vector<ArchiveMember> Members;  // every member but the manifest
  // The member's bytes, or nullptr when the backup has none of that name.
  const std::string* member(const std::string& name) const;
};

// Checks the archive bytes whole before anything is written: a manifest of a known format
// version, a SHA-256 and size right for every member, member names only from the expected
// set, valid JSON and configuration, and client records as create, comment and limit make
// them (addresses hosts of the server's network, unique and not its own). Dies with
// "Backup refused: ..." naming the first problem.
VerifiedBackup verifyBackup(const std::string& bytes);

// `backup [FILE]`: makes the archive as an operation of its own, then writes it to FILE, to a
// default name in the working directory, or to standard output for "-".
void backupCommand(const std::vector<std::string>& args);
