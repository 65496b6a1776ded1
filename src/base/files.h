// Files and locks: whole-file reads and writes, the atomic writer, and the advisory file lock.
// Each function returns an error text ("op path: reason"), empty on success; every descriptor
// they open is close-on-exec.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// "op path: strerror(errnum)".
std::string sysError(const std::string& op, const std::string& path, int errnum);

// "op path: is a symbolic link, not followed".
std::string linkError(const std::string& op, const std::string& path);

// A file as stat shows it, taken before the file is read: while a later stamp of the same path
// is equal, the file still holds what that read found. Settled is false for a file changed
// less than a second before the stamp: a change within the same tick of the file system's
// clock might leave the stamp alone, so such a file is always read again. Valid is false when
// stat failed.
struct FileStamp {
  bool Valid = false, Settled = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  long long MTimeNs = 0, CTimeNs = 0;
  bool operator==(const FileStamp& o) const {
    return Valid && o.Valid && Dev == o.Dev && Ino == o.Ino && Size == o.Size &&
           MTimeNs == o.MTimeNs && CTimeNs == o.CTimeNs;
  }
};
FileStamp fileStamp(const std::string& path);

// errnum, when given, receives the errno of a failure and 0 on success.
std::string readFile(const std::string& path, std::string& data, int* errnum = nullptr);
// As readFile, but a symbolic link as the last component of path is refused (linkError): for
// the files the tool serves.
std::string readFileNoFollow(const std::string& path, std::string& data, int* errnum = nullptr);
// Writes all of data to fd, retrying short and interrupted writes; path names it in the error.
std::string writeAll(int fd, const std::string& data, const std::string& path);

// The atomic writer: data goes to a new exclusive temporary file tmpPrefix<random>.tmp in the
// target's directory, is flushed to disk and renamed over path; on any failure the temporary
// file is removed and path is left as it was. The result has mode, or the existing target's
// mode when keepMode is set. A target that is a symbolic link is refused (linkError) and left
// alone: the link is neither followed nor replaced.
//
// The rename is made durable by flushing the directory, unless sync is ByNextWrite: for a
// file followed at once by another atomic write in the same directory, whose flush of the
// directory then makes both names durable. Until then a crash may leave the old file.
enum class DirSync { Now, ByNextWrite };
std::string writeFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                            const std::string& tmpPrefix, bool keepMode = false,
                            DirSync sync = DirSync::Now);
// As writeFileAtomic, for content another program writes: fill gets the temporary file's path
// and returns an error text, empty when it wrote the file whole.
std::string writeFileAtomicWith(const std::string& path, mode_t mode, const std::string& tmpPrefix,
                                bool keepMode,
                                const std::function<std::string(const std::string&)>& fill);
// Creates path holding data whole, with mode, through a temporary file as writeFileAtomic
// does; an existing path is left as it is and counts as success, unless it is a symbolic link.
std::string createFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                             const std::string& tmpPrefix);
// mkdir -p with mode for the missing directories.
std::string mkdirAll(const std::string& path, mode_t mode);
bool fileExists(const std::string& path);

// An exclusive advisory lock (flock) on a file, held until destruction. Fd -1 means none.
struct FileLock {
  int Fd = -1;
  FileLock() = default;
  explicit FileLock(int fd) : Fd(fd) {}
  FileLock(FileLock&& o) noexcept : Fd(o.Fd) { o.Fd = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
};
// Opens (creating 0600) and flocks path, waiting as long as it takes; dies on failure.
FileLock lockFile(const std::string& path);
