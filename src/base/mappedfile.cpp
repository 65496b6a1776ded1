#include "base/mappedfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// The mapping the SIGBUS handler may mend, and what it did; one at a time.
std::atomic<uintptr_t> guardedBase{0};
std::atomic<size_t> guardedLength{0};
std::atomic<size_t> guardedPage{4096};
std::atomic<bool> guardedCut{false};
struct sigaction previousBus;

// A read past the end of a file cut short: anonymous zero pages take the place of the rest of
// the mapping, and the read is retried. A SIGBUS anywhere else gets the default action.
void onBus(int sig, siginfo_t* info, void*) {
  uintptr_t base = guardedBase.load(), at = reinterpret_cast<uintptr_t>(info->si_addr);
  size_t length = guardedLength.load();
  uintptr_t page = guardedPage.load();
  if (base != 0 && at >= base && at < base + length) {
    uintptr_t from = at & ~(page - 1);
    if (::mmap(reinterpret_cast<void*>(from), base + length - from, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      guardedCut.store(true);
      return;
    }
  }
  ::signal(sig, SIG_DFL);  // returning re-raises it
}

}  // namespace

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  if (!base_) return;
  ::munmap(const_cast<char*>(base_), length_);
  ::close(fd_);
  guardedBase.store(0);
  ::sigaction(SIGBUS, &previousBus, nullptr);
  base_ = nullptr;
  size_ = length_ = 0;
  fd_ = -1;
}

bool MappedFile::cutShort() const { return base_ && guardedCut.load(); }

bool MappedFile::changed() const {
  if (!base_) return false;
  if (cutShort()) return true;
  struct stat st;
  return ::fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) != size_ ||
         st.st_mtim.tv_sec != modified_.tv_sec || st.st_mtim.tv_nsec != modified_.tv_nsec;
}

bool mapFile(const std::string& path, MappedFile& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  size_t size = plain ? static_cast<size_t>(st.st_size) : 0;
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t length = (size + page - 1) / page * page;
  void* p = plain ? ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
  if (p == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  struct sigaction bus = {};
  bus.sa_sigaction = onBus;
  bus.sa_flags = SA_SIGINFO;
  sigemptyset(&bus.sa_mask);
  guardedCut.store(false);
  guardedPage.store(page);
  guardedLength.store(length);
  guardedBase.store(reinterpret_cast<uintptr_t>(p));
  ::sigaction(SIGBUS, &bus, &previousBus);
  out.base_ = static_cast<const char*>(p);
  out.size_ = size;
  out.length_ = length;
  out.fd_ = fd;
  out.modified_ = st.st_mtim;
  return true;
}
