// A file mapped read-only, for a large file that a short command reads once: its pages are the
// page cache's own, so nothing is allocated, zeroed or copied, where a read into fresh memory
// costs a page fault and a zeroed page per 4 KB.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One mapping; while it lives, a file cut short under it reads as zeros past its new end,
// instead of ending the process with SIGBUS, and cutShort() says so.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view view() const { return {base_ ? base_ : "", size_}; }
  // Whether the file was cut short while mapped: what view() showed is not the file, and the
  // caller reads it again another way.
  bool cutShort() const;

 private:
  friend bool mapFile(const std::string& path, MappedFile& out);
  const char* base_ = nullptr;
  size_t size_ = 0;
  size_t length_ = 0;  // of the mapping, whole pages
};

// Maps path whole into out; false when it cannot (missing, not a plain file, empty, or no
// mapping), and the caller then reads it with readFile, which says why. One mapping at a time.
bool mapFile(const std::string& path, MappedFile& out);
