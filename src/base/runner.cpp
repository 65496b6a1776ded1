#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace {

// How a child's standard streams are attached.
enum class Stream { Inherit, Null, Pipe };

struct Spawn {
  Stream In = Stream::Inherit, Out = Stream::Inherit, Err = Stream::Inherit;
  std::string Input;                  // written to stdin when In is Pipe
  std::vector<std::string> ExtraEnv;  // NAME=value entries replacing inherited ones
};

struct Fd {
  int V = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (V >= 0) ::close(V);
    V = -1;
  }
};

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  for (const std::string& x : extra) {
    std::string name = x.substr(0, x.find('='));
    for (auto it = env.begin(); it != env.end();) {
      if (it->compare(0, name.size() + 1, name + "=") == 0) it = env.erase(it);
      else ++it;
    }
    env.push_back(x);
  }
  return env;
}

std::string signalName(int sig) {
  const char* s = strsignal(sig);
  std::string name = s ? s : ("signal " + std::to_string(sig));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

RunError waitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return RunError{std::string("wait: ") + std::strerror(errno)};
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return RunError{};
    return RunError{"exit status " + std::to_string(WEXITSTATUS(status)), WEXITSTATUS(status)};
  }
  if (WIFSIGNALED(status)) return RunError{"signal: " + signalName(WTERMSIG(status))};
  return RunError{"unknown child status " + std::to_string(status)};
}

// Every child leads a process group of its own, so that a deadline ends what it started
// too (awg-quick's hooks, dpkg under apt-get). The terminal's Ctrl-C and a service manager's
// SIGTERM then reach only us, so we pass them on to the groups still running before we end.
const int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The groups of the children running now; 0 is a free slot. A child beyond the last slot
// still runs and meets its deadline; only a signal is not passed on to it.
std::atomic<pid_t> runningGroups[64];

void passOn(int sig) {
  for (std::atomic<pid_t>& g : runningGroups)
    if (pid_t pg = g.load()) ::kill(-pg, sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with the default action, once this handler returns
}

// Installs passOn for each signal whose action is the default now; one ignored (nohup, or a
// background job of a script) stays ignored.
void passSignalsOn() {
  for (int sig : kPassedOn) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act = {};
    act.sa_handler = passOn;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
}

// The signals passOn handles, held back from the spawn until the child's group is noted, so
// none arrives while the child runs unnoted.
struct HoldPassedOn {
  sigset_t Old;
  HoldPassedOn() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kPassedOn) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &Old);
  }
  ~HoldPassedOn() { ::pthread_sigmask(SIG_SETMASK, &Old, nullptr); }
};

// The slot noting group pg while the child runs; freed before the child is reaped, so a
// signal is never sent to a group ID that a new process may have taken.
struct NotedGroup {
  std::atomic<pid_t>* Slot = nullptr;
  void note(pid_t pg) {
    for (std::atomic<pid_t>& g : runningGroups) {
      pid_t free = 0;
      if (g.compare_exchange_strong(free, pg)) {
        Slot = &g;
        return;
      }
    }
  }
  void release() {
    if (Slot) Slot->store(0);
    Slot = nullptr;
  }
  ~NotedGroup() { release(); }
};

using Clock = std::chrono::steady_clock;

// Milliseconds from now to deadline, for poll(); 0 once it has passed.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits until the child has exited, without reaping it; false when deadline passes first.
bool exitedBy(pid_t pid, Clock::time_point deadline) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    int wait = msUntil(deadline);
    if (wait == 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, wait);
    } else {
      // A kernel without pidfd: look again every few milliseconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 5)));
    }
  }
}

// Moves input into the child's stdin and its stdout and stderr into outText and errText
// (each only while its descriptor is open), without any pipe filling up and stalling the
// others. False when deadline passes before all are done.
bool pump(Fd& in, const std::string& input, Fd& out, std::string& outText, Fd& err,
          std::string& errText, Clock::time_point deadline) {
  size_t written = 0;
  if (in.V >= 0 && input.empty()) in.reset();
  // poll() only promises room for some bytes, so writes must not block for the rest.
  if (in.V >= 0) ::fcntl(in.V, F_SETFL, ::fcntl(in.V, F_GETFL) | O_NONBLOCK);
  struct Sink {
    Fd& From;
    std::string& Into;
    int Idx;
  } sinks[] = {{out, outText, -1}, {err, errText, -1}};
  while (in.V >= 0 || out.V >= 0 || err.V >= 0) {
    pollfd p[3];
    int n = 0;
    int inIdx = -1;
    if (in.V >= 0) inIdx = n, p[n++] = {in.V, POLLOUT, 0};
    for (Sink& s : sinks) {
      s.Idx = -1;
      if (s.From.V >= 0) s.Idx = n, p[n++] = {s.From.V, POLLIN, 0};
    }
    int rc = ::poll(p, n, msUntil(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (rc == 0) return false;
    if (inIdx >= 0 && p[inIdx].revents) {
      ssize_t w = ::write(in.V, input.data() + written, input.size() - written);
      if (w < 0 && errno != EINTR && errno != EAGAIN) in.reset();
      if (w > 0) written += static_cast<size_t>(w);
      if (written == input.size()) in.reset();
    }
    for (Sink& s : sinks) {
      if (s.Idx < 0 || !p[s.Idx].revents) continue;
      char buf[4096];
      ssize_t r = ::read(s.From.V, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) s.From.reset();
      else s.Into.append(buf, static_cast<size_t>(r));
    }
  }
  return true;
}

// Starts prog with args, attaches its streams as asked, waits for it. What a piped stdout
// wrote goes trimmed into captured, what a piped stderr wrote into capturedErr as it is.
RunError spawnAndWait(const Spawn& how, const std::string& prog,
                      const std::vector<std::string>& args, std::string* captured,
                      std::string* capturedErr = nullptr) {
  // A child that exits before reading its input must not kill us with SIGPIPE.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  passSignalsOn();

  std::string path = lookPath(prog);
  if (path.empty()) {
    if (prog.find('/') != std::string::npos)
      return RunError{"fork/exec " + prog + ": no such executable file"};
    return RunError{"exec: " + quote(prog) + ": executable file not found in $PATH"};
  }

  Fd inR, inW, outR, outW, errR, errW, nullFd;
  int p[2];
  if (how.In == Stream::Pipe) {
    if (::pipe2(p, O_CLOEXEC) < 0) return RunError{std::string("pipe: ") + std::strerror(errno)};
    inR.V = p[0], inW.V = p[1];
  }
  if (how.Out == Stream::Pipe) {
    if (::pipe2(p, O_CLOEXEC) < 0) return RunError{std::string("pipe: ") + std::strerror(errno)};
    outR.V = p[0], outW.V = p[1];
  }
  if (how.Err == Stream::Pipe) {
    if (::pipe2(p, O_CLOEXEC) < 0) return RunError{std::string("pipe: ") + std::strerror(errno)};
    errR.V = p[0], errW.V = p[1];
  }
  // A child in a group of its own that reads the terminal is stopped until its deadline; no
  // program we run asks a question, so it reads end of input instead.
  Stream in = how.In == Stream::Inherit && ::isatty(0) ? Stream::Null : how.In;
  if (in == Stream::Null || how.Out == Stream::Null || how.Err == Stream::Null) {
    nullFd.V = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd.V < 0) return RunError{sysError("open", "/dev/null", errno)};
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto attach = [&](Stream s, int target, int pipeEnd) {
    if (s == Stream::Null) posix_spawn_file_actions_adddup2(&fa, nullFd.V, target);
    if (s == Stream::Pipe) posix_spawn_file_actions_adddup2(&fa, pipeEnd, target);
  };
  attach(in, 0, inR.V);
  attach(how.Out, 1, outW.V);
  attach(how.Err, 2, errW.V);

  // Children start with default signal handling and an empty mask, in a group of their own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argStore;
  argStore.push_back(prog);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = mergedEnv(how.ExtraEnv);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid;
  NotedGroup group;
  int rc;
  {
    HoldPassedOn hold;
    rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc == 0) group.note(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return RunError{"fork/exec " + path + ": " + std::strerror(rc)};

  inR.reset();
  outW.reset();
  errW.reset();
  int seconds = programDeadline(prog);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  std::string out, errText;
  bool inTime =
      pump(inW, how.Input, outR, out, errR, errText, deadline) && exitedBy(pid, deadline);
  if (!inTime) ::kill(-pid, SIGKILL);
  group.release();
  RunError err = waitChild(pid);
  if (!inTime) err = RunError{format("%s timed out after %d s", prog.c_str(), seconds)};
  if (captured) *captured = trim(out);
  if (capturedErr) *capturedErr = std::move(errText);
  return err;
}

}  // namespace

std::map<std::string, int>& programDeadlines() {
  // Made by the first command that runs a program, and never destroyed.
  static auto* deadlines = new std::map<std::string, int>{
      {"awg", 20},        {"qrencode", 20},    {"uname", 20},        {"sysctl", 20},
      {"nft", 20},        {"ip", 20},          {"awg-quick", 300},   {"systemctl", 300},
      {"rc-service", 300}, {"rc-update", 300}, {"apt-get", 1800},    {"apk", 1800},
      {"add-apt-repository", 1800},
  };
  return *deadlines;
}

int programDeadline(const std::string& prog) {
  const std::map<std::string, int>& deadlines = programDeadlines();
  auto it = deadlines.find(baseName(prog));
  return it == deadlines.end() ? 60 : it->second;
}

std::string lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* env = std::getenv("PATH");
  if (!env) return "";
  for (const std::string& dir : split(env, ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (executable(p)) return p;
  }
  return "";
}

void requireBinary(const std::string& name) {
  if (lookPath(name).empty()) die("%s not installed", name.c_str());
}

RunError run(const std::string& prog, const std::vector<std::string>& args) {
  return spawnAndWait(Spawn{}, prog, args, nullptr);
}

RunError runEnv(const std::vector<std::string>& env, const std::string& prog,
                const std::vector<std::string>& args) {
  Spawn how;
  how.ExtraEnv = env;
  return spawnAndWait(how, prog, args, nullptr);
}

void runOrDie(const std::string& prog, const std::vector<std::string>& args) {
  if (RunError e = run(prog, args)) die("%s failed: %s", prog.c_str(), e.Text.c_str());
}

void runOrDie2(const std::vector<std::string>& env, const std::string& prog,
               const std::vector<std::string>& args) {
  if (RunError e = runEnv(env, prog, args)) die("%s failed: %s", prog.c_str(), e.Text.c_str());
}

RunOutput output(const std::string& prog, const std::vector<std::string>& args) {
  Spawn how;
  how.In = Stream::Null;
  how.Out = Stream::Pipe;
  RunOutput r;
  r.Err = spawnAndWait(how, prog, args, &r.Text);
  return r;
}

RunOutput outputWithInput(const std::string& input, const std::string& prog,
                          const std::vector<std::string>& args) {
  Spawn how;
  how.In = Stream::Pipe;
  how.Input = input;
  how.Out = Stream::Pipe;
  RunOutput r;
  r.Err = spawnAndWait(how, prog, args, &r.Text);
  return r;
}

RunOutput captureWithInput(const std::string& input, const std::string& prog,
                           const std::vector<std::string>& args) {
  Spawn how;
  how.In = Stream::Pipe;
  how.Input = input;
  how.Out = how.Err = Stream::Pipe;
  RunOutput r;
  r.Err = spawnAndWait(how, prog, args, &r.Text, &r.ErrText);
  return r;
}

RunError runQuiet(const std::string& prog, const std::vector<std::string>& args) {
  Spawn how;
  how.In = how.Out = how.Err = Stream::Null;
  return spawnAndWait(how, prog, args, nullptr);
}

bool silent(const std::string& prog, const std::vector<std::string>& args) {
  return !runQuiet(prog, args);
}
