#include "ops/operation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "test_support.h"

namespace {

// The operation lock as another process holds it: its own open file description.
struct OtherHolder {
  int Fd = -1;
  OtherHolder() {
    std::filesystem::create_directories(dataDir);
    Fd = ::open((dataDir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(Fd, LOCK_EX), 0);
  }
  ~OtherHolder() { release(); }
  void release() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }
  static bool othersCanLock() {
    int fd = ::open((dataDir + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  }
};

// A short wait for the tests, restored afterwards.
struct ShortWait {
  std::chrono::milliseconds Old = operationWait;
  ShortWait() { operationWait = std::chrono::milliseconds(200); }
  ~ShortWait() { operationWait = Old; }
};

TEST(Operation, LockOperationsIsExclusive) {
  ScopedProgramDir dir;
  {
    FileLock lock = lockOperations();
    EXPECT_TRUE(std::filesystem::is_directory(dataDir)) << "data dir created";
    EXPECT_GE(lock.Fd, 0);
    EXPECT_FALSE(OtherHolder::othersCanLock()) << "held";
  }
  EXPECT_TRUE(OtherHolder::othersCanLock()) << "released at the end of the scope";
}

TEST(Operation, WorkerRunsUnderBothLocksAndStepsReadAfterThem) {
  ScopedProgramDir dir;
  spit(configFile, "SERVER_INTERFACE=\"old0\"\n");
  std::string seen;
  bool heldInside = false, inProcessInside = false;
  {
    OtherHolder other;
    std::thread op([&] {
      WebModeOn web;
      runOperation(kLocked | kLoadConfig, [&](const Prepared& p) {
        seen = p.Cfg.Interface;
        heldInside = !OtherHolder::othersCanLock();
        inProcessInside = !opLock.try_lock();
        if (!inProcessInside) opLock.unlock();
      });
    });
    // Changed while the operation waits: the configuration it is handed must be this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    spit(configFile, "SERVER_INTERFACE=\"new0\"\n");
    other.release();
    op.join();
  }
  EXPECT_EQ(seen, "new0");
  EXPECT_TRUE(heldInside);
  EXPECT_TRUE(inProcessInside);
  EXPECT_TRUE(OtherHolder::othersCanLock()) << "released afterwards";
  EXPECT_TRUE(opLock.try_lock());
  opLock.unlock();
}

TEST(Operation, WebRequestGivesUpWith503) {
  ScopedProgramDir dir;
  ShortWait wait;
  struct Case {
    const char* Name;
    bool HoldInProcess;
  } cases[] = {{"another process holds the operation lock", false},
               {"another request of this process runs", true}};
  for (const Case& c : cases) {
    std::unique_ptr<OtherHolder> other;
    if (c.HoldInProcess) opLock.lock();
    else other = std::make_unique<OtherHolder>();
    bool ran = false;
    int status = 0;
    std::string msg = kNoDie;
    {
      WebModeOn web;
      try {
        runOperation(kLocked, [&](const Prepared&) { ran = true; });
      } catch (const dieError& e) {
        msg = e.Msg;
        status = e.Status;
      }
    }
    if (c.HoldInProcess) opLock.unlock();
    EXPECT_EQ(msg, "another operation is running") << c.Name;
    EXPECT_EQ(status, 503) << c.Name;
    EXPECT_FALSE(ran) << c.Name;
    EXPECT_TRUE(opLock.try_lock()) << c.Name << ": opLock released";
    opLock.unlock();
    other.reset();
    // A request that gave up does not keep the lock once it is free again.
    bool free = false;
    for (int i = 0; i < 200 && !free; i++) {
      free = OtherHolder::othersCanLock();
      if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(free) << c.Name;
  }
}

TEST(Operation, FailingStepOrWorkerReleasesTheLocks) {
  ScopedProgramDir dir;
  EXPECT_EQ(dieMessage([] { runOperation(kLocked | kLoadConfig, [](const Prepared&) {}); }),
            "Config not found: run 'init-server' first");
  EXPECT_EQ(dieMessage([] { runOperation(kLocked, [](const Prepared&) { die("worker failed"); }); }),
            "worker failed");
  EXPECT_TRUE(OtherHolder::othersCanLock());
  EXPECT_TRUE(opLock.try_lock());
  opLock.unlock();
}

TEST(Operation, ReadOnlyStepsTakeNoLock) {
  ScopedProgramDir dir;
  OtherHolder other;
  std::atomic<bool> ran{false};
  runOperation(kInitStorage, [&](const Prepared&) { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
