// gzip-compressed tar archives of whole in-memory files, written and read through libarchive,
// which is loaded on first use: it brings ICU and libxml2, and only backup and restore need it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One regular file of an archive: its relative name and its bytes.
struct ArchiveMember {
  std::string Name;
  std::string Data;
};

// What reading refuses: more than MaxMembers entries, a member larger than MaxMemberSize
// bytes, or more than MaxTotalSize bytes in all once decompressed.
struct ArchiveLimits {
  size_t MaxMembers = 1024;
  size_t MaxMemberSize = 16u << 20;
  size_t MaxTotalSize = 64u << 20;
};

// The members in order as a tar.gz (0600 regular files owned by root, mtime `mtime`).
// Returns "" on success, else why not.
std::string writeArchive(const std::vector<ArchiveMember>& members, long long mtime,
                         std::string& out);
// Reads a tar.gz made of regular files alone into out, in archive order. Returns "" on
// success, else the reason naming the member: an entry that is a link, a directory or a
// device; an absolute name or one with a ".." part; a limit passed; a damaged archive.
std::string readArchive(const std::string& bytes, const ArchiveLimits& limits,
                        std::vector<ArchiveMember>& out);
