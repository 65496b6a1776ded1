// A file mapped read-only, for a large file that a short command reads once: its pages are the
// page cache's own, so nothing is allocated, zeroed or copied, where a read into fresh memory
// costs a page fault and a zeroed page per 4 KB.
#pragma once

#include <time.h>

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
  // Whether the file changed in place since it was mapped (cut short, or its length or its
  // modification time differ): what view() showed may be a mix of old and new bytes. A file
  // replaced by a rename is no change: the mapping still shows the old file whole.
  bool changed() const;
  // Ends the mapping now; view() is then empty.
  void reset();

 private:
  friend bool mapFile(const std::string& path, MappedFile& out);
  const char* base_ = nullptr;
  size_t size_ = 0;
  size_t length_ = 0;  // of the mapping, whole pages
  int fd_ = -1;        // kept open for changed()
  struct timespec modified_ = {};
};

// Maps path whole into out; false when it cannot (missing, not a plain file, empty, or no
// mapping), and the caller then reads it with readFile, which says why. One mapping at a time.
bool mapFile(const std::string& path, MappedFile& out);
