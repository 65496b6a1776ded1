#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "base/console.h"
#include "base/text.h"

std::string sysError(const std::string& op, const std::string& path, int errnum) {
  return op + " " + path + ": " + std::strerror(errnum);
}

std::string writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return "";
}

std::string linkError(const std::string& op, const std::string& path) {
  return op + " " + path + ": is a symbolic link, not followed";
}

namespace {

std::string readOpened(int fd, const std::string& path, std::string& data, int* errnum) {
  // Read straight into data, sized from the file's length; a file that grows meanwhile is
  // still read to its end.
  struct stat st;
  size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  data.resize(want + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      data.clear();
      if (errnum) *errnum = e;
      return sysError("read", path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  ::close(fd);
  return "";
}

std::string readWith(const std::string& path, std::string& data, int* errnum, int flags) {
  if (errnum) *errnum = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    int e = errno;
    if (errnum) *errnum = e;
    if (e == ELOOP && (flags & O_NOFOLLOW)) return linkError("open", path);
    return sysError("open", path, e);
  }
  return readOpened(fd, path, data, errnum);
}

}  // namespace

FileStamp fileStamp(const std::string& path) {
  FileStamp f;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return f;
  auto ns = [](const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
  f.Valid = true;
  f.Dev = st.st_dev;
  f.Ino = st.st_ino;
  f.Size = st.st_size;
  f.MTimeNs = ns(st.st_mtim);
  f.CTimeNs = ns(st.st_ctim);
  f.Settled = ns(now) - f.CTimeNs >= 1000000000LL;
  return f;
}

std::string readFile(const std::string& path, std::string& data, int* errnum) {
  return readWith(path, data, errnum, 0);
}

std::string readFileNoFollow(const std::string& path, std::string& data, int* errnum) {
  return readWith(path, data, errnum, O_NOFOLLOW);
}

namespace {

// A new exclusive temporary file tmpPrefix<random>.tmp in dir, 0600, open for writing; -1
// with err set on failure.
int openTemp(const std::string& dir, const std::string& tmpPrefix, std::string& tmp,
             std::string& err) {
  for (int attempt = 0; attempt < 100; attempt++) {
    uint32_t r;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(::getpid()) ^ attempt;
    tmp = joinPath(dir, tmpPrefix + std::to_string(r) + ".tmp");
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      err = sysError("open", tmp, errno);
      return -1;
    }
  }
  err = sysError("open", tmp, EEXIST);
  return -1;
}

// Gives the temporary file its mode and flushes it to disk, then closes it. On failure the
// file is removed.
std::string finishTemp(int fd, const std::string& tmp, mode_t mode, std::string err) {
  if (err.empty() && ::fchmod(fd, mode) < 0) err = sysError("chmod", tmp, errno);
  if (err.empty() && ::fsync(fd) < 0) err = sysError("sync", tmp, errno);
  if (::close(fd) < 0 && err.empty()) err = sysError("close", tmp, errno);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

// Makes a rename or link in dir durable.
void syncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Refuses a target that is a symbolic link; with keepMode, mode becomes an existing
// target's mode.
std::string checkTarget(const std::string& path, mode_t& mode, bool keepMode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return linkError("write", path);
  if (keepMode) mode = st.st_mode & 07777;
  return "";
}

// Moves the finished temporary file over path.
std::string install(const std::string& tmp, const std::string& path, const std::string& dir,
                    DirSync sync = DirSync::Now) {
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    std::string err = sysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (sync == DirSync::Now) syncDir(dir);
  return "";
}

}  // namespace

std::string writeFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                            const std::string& tmpPrefix, bool keepMode, DirSync sync) {
  std::string err = checkTarget(path, mode, keepMode);
  if (!err.empty()) return err;
  std::string dir = dirName(path), tmp;
  int fd = openTemp(dir, tmpPrefix, tmp, err);
  if (fd < 0) return err;
  err = finishTemp(fd, tmp, mode, writeAll(fd, data, tmp));
  if (!err.empty()) return err;
  return install(tmp, path, dir, sync);
}

std::string writeFileAtomicWith(const std::string& path, mode_t mode, const std::string& tmpPrefix,
                                bool keepMode,
                                const std::function<std::string(const std::string&)>& fill) {
  std::string err = checkTarget(path, mode, keepMode);
  if (!err.empty()) return err;
  std::string dir = dirName(path), tmp;
  int fd = openTemp(dir, tmpPrefix, tmp, err);
  if (fd < 0) return err;
  err = fill(tmp);
  // What fill wrote is flushed through the descriptor held since the file was made, so a
  // file put in its place meanwhile is never what gets installed.
  struct stat held, now;
  if (err.empty() && (::fstat(fd, &held) != 0 || ::lstat(tmp.c_str(), &now) != 0 ||
                      held.st_ino != now.st_ino || held.st_dev != now.st_dev))
    err = sysError("write", tmp, ESTALE);
  err = finishTemp(fd, tmp, mode, err);
  if (!err.empty()) return err;
  return install(tmp, path, dir);
}

std::string createFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                             const std::string& tmpPrefix) {
  std::string dir = dirName(path), tmp, err;
  int fd = openTemp(dir, tmpPrefix, tmp, err);
  if (fd < 0) return err;
  err = finishTemp(fd, tmp, mode, writeAll(fd, data, tmp));
  if (!err.empty()) return err;
  // link never replaces: of several processes creating the file at once, one wins and the
  // others find it complete.
  if (::link(tmp.c_str(), path.c_str()) < 0) {
    int e = errno;
    struct stat st;
    if (e != EEXIST) err = sysError("link", tmp, e);
    else if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = linkError("write", path);
  }
  ::unlink(tmp.c_str());
  if (err.empty()) syncDir(dir);
  return err;
}

std::string mkdirAll(const std::string& path, mode_t mode) {
  std::string p = cleanPath(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return sysError("mkdir", p, ENOTDIR);
  }
  std::string parent = dirName(p);
  if (parent != p) {
    std::string err = mkdirAll(parent, mode);
    if (!err.empty()) return err;
  }
  if (::mkdir(p.c_str(), mode) < 0) {
    int e = errno;
    if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
    return sysError("mkdir", p, e);
  }
  return "";
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (Fd >= 0) ::close(Fd);
    Fd = o.Fd;
    o.Fd = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (Fd >= 0) ::close(Fd);
}

FileLock lockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) die("Failed to open lock file: %s", sysError("open", path, errno).c_str());
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) < 0) {
    if (errno == EINTR) continue;
    die("Failed to lock %s: %s", path.c_str(), std::strerror(errno));
  }
  return lock;
}
