// One way to run a command that changes the tool's files or the interface, on the command
// line and in the web server alike: the locks, then the preparatory steps inside them, then
// the worker.
//
// The locks, in the order they are taken (a lock is never taken while a later one is held):
//  1. opLock, in the web server only: one operation at a time within the process, so that
//     the requests of several connections queue here instead of on the file lock below.
//  2. The operation lock, an flock on dataDir/.lock: one operation at a time on the machine,
//     between the web server and any command-line run. It protects everything an operation
//     reads to decide and then writes: awg_config, awg_state.json, the registry, the client
//     files, the interface file, the ruleset, the sysctl file and the live interface's peers.
//     Never held while a prompt waits for the administrator.
//  3. The statistics locks (statsLock and an flock on dataDir/awg_stats.lock, see stats.h):
//     the statistics file alone, held only for one load-change-save. Taken alone by the
//     sampler and the totals reset, and inside 2 by the operations that read or change the
//     totals (delete, limits, enforcement); never held while 1 or 2 is being taken.
//  4. The share links lock (an flock on dataDir/.shares.lock, see sharelinks.h): the links
//     file alone, for one load-change-save. Taken alone by a link's fetch, which must not
//     queue behind a long operation, and inside 2 by share, unshare, delete, disable and the
//     enforcement; nothing is taken while it is held.
// Read-only commands and routes take none of them: every file they read is written whole
// through a rename, so they always see a whole old or a whole new file.
//
// Adding a command: give it a line in main's table with its steps (kLocked when it changes
// anything) and a worker; a web route runs the same steps with runOperation, and its worker
// writes the reply.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "base/files.h"
#include "host/osdetect.h"
#include "state/config.h"

// Preparatory steps, run in this order after the locks.
enum Step {
  kLocked = 1,         // take opLock (web) and the operation lock first
  kNeedAwg = 2,        // dies with "awg not installed"
  kNeedQrencode = 4,   // dies with "qrencode not installed"
  kLoadConfig = 8,     // awg_config read into Prepared::Cfg
  kInitStorage = 16,   // the data directory, client directory and registry made when missing,
                       // and the registry read once to check it
  kDetectOS = 32,      // the OS and its init system into Prepared::OS
  kMakeStorage = 64,   // as kInitStorage, the registry left unread: for a worker that reads it
};

// The steps of the state-changing commands, shared by their command-line and web forms.
constexpr int kClientSteps = kLocked | kLoadConfig | kInitStorage | kDetectOS;  // delete, enable, disable
constexpr int kCreateSteps = kClientSteps | kNeedAwg | kNeedQrencode;
constexpr int kCommentSteps = kLocked | kLoadConfig | kInitStorage;
constexpr int kServiceSteps = kLocked | kLoadConfig | kDetectOS;  // start, stop, restart, sync
constexpr int kLimitSteps = kLocked | kLoadConfig | kInitStorage;  // limit, enforce, rename
constexpr int kClientSetSteps = kLocked | kNeedQrencode | kLoadConfig | kInitStorage;
constexpr int kServerSetSteps = kLocked | kNeedQrencode | kLoadConfig | kInitStorage | kDetectOS;
constexpr int kBackupSteps = kLocked | kLoadConfig | kInitStorage;
constexpr int kRestoreSteps = kLocked | kNeedAwg | kDetectOS;

// What the steps produced, handed to the worker.
struct Prepared {
  Config Cfg;
  OSInfo OS;
};

using Worker = std::function<void(const Prepared&)>;

// Runs the steps, then worker; with kLocked, both under locks 1 and 2, released when worker
// returns or die() unwinds. On the command line the locks are waited for as long as it takes;
// in web mode an operation that cannot have them within operationWait dies with status 503
// and "another operation is running".
void runOperation(int steps, const Worker& worker);

// Lock 1. Taken only by runOperation.
extern std::timed_mutex opLock;
// How long a web request waits for locks 1 and 2; 30 s.
extern std::chrono::milliseconds operationWait;

// Lock 2 alone, waiting as long as it takes; creates dataDir when missing. For runOperation
// and the tests: not re-entrant, never nest it.
FileLock lockOperations();
