#include "ops/operation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <thread>

#include "base/console.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "state/registry.h"

std::timed_mutex opLock;
std::chrono::milliseconds operationWait{30000};

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void dieBusy() { throw dieError("another operation is running", 503); }

std::string lockPath() {
  std::string err = mkdirAll(dataDir, 0755);
  if (!err.empty()) die("Failed to create data dir: %s", err.c_str());
  return joinPath(dataDir, ".lock");
}

// Lock 2 for a web request. flock has no time-out of its own, and trying it again and again
// would lose every time to the processes blocked in it, so a thread blocks in flock while the
// request waits until the deadline; a request that gives up leaves the descriptor to the
// thread, which closes it, releasing the lock, as soon as it gets it.
FileLock lockOperationsBefore(Clock::time_point deadline) {
  std::string path = lockPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) die("Failed to open lock file: %s", sysError("open", path, errno).c_str());
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
  struct Wait {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Done = false, Abandoned = false;
    int Errnum = 0;
  };
  auto wait = std::make_shared<Wait>();
  std::thread([wait, fd] {
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc < 0 && errno == EINTR);
    std::lock_guard<std::mutex> g(wait->Mu);
    wait->Done = true;
    wait->Errnum = rc < 0 ? errno : 0;
    if (wait->Abandoned) ::close(fd);
    wait->Cv.notify_one();
  }).detach();
  std::unique_lock<std::mutex> l(wait->Mu);
  if (!wait->Cv.wait_until(l, deadline, [&] { return wait->Done; })) {
    wait->Abandoned = true;
    l.unlock();
    dieBusy();
  }
  if (wait->Errnum != 0) {
    ::close(fd);
    die("Failed to lock %s: %s", path.c_str(), std::strerror(wait->Errnum));
  }
  return FileLock(fd);
}

Prepared prepare(int steps) {
  Prepared p;
  if (steps & kNeedAwg) requireBinary("awg");
  if (steps & kNeedQrencode) requireBinary("qrencode");
  if (steps & kLoadConfig) p.Cfg = loadConfig();
  if (steps & kInitStorage) initStorage();
  if (steps & kMakeStorage) makeStorage();
  if (steps & kDetectOS) p.OS = detectOS();
  return p;
}

}  // namespace

FileLock lockOperations() { return lockFile(lockPath()); }

void runOperation(int steps, const Worker& worker) {
  if (!(steps & kLocked)) {
    worker(prepare(steps));
    return;
  }
  if (!webMode) {
    FileLock lock = lockOperations();
    worker(prepare(steps));
    return;
  }
  Clock::time_point deadline = Clock::now() + operationWait;
  std::unique_lock<std::timed_mutex> inProcess(opLock, std::defer_lock);
  if (!inProcess.try_lock_until(deadline)) dieBusy();
  FileLock lock = lockOperationsBefore(deadline);
  worker(prepare(steps));
}
